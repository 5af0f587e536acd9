// Failures of the audio layer in the 32-bit result-code form that the audio engine's error texts
// carry ("description (0xXXXXXXXX)"), so that a step fails with the same code on every backend.
#pragma once

#include <cstdint>
#include <string>

#include "lib/result.h"

namespace kestrel::platform::audio {

// The codes every backend maps its own failures to.
inline constexpr std::uint32_t kCodeNotFound = 0x80070490;
inline constexpr std::uint32_t kCodeServerNotRunning = 0x88890010;
inline constexpr std::uint32_t kCodeDeviceRemoved = 0x88890004;
inline constexpr std::uint32_t kCodeWrongEndpointType = 0x88890003;
inline constexpr std::uint32_t kCodeUnsupportedFormat = 0x88890008;
inline constexpr std::uint32_t kCodeAccessDenied = 0x80070005;
inline constexpr std::uint32_t kCodeTimedOut = 0x800705B4;
inline constexpr std::uint32_t kCodeBusy = 0x8889000A;
inline constexpr std::uint32_t kCodeFailed = 0x80004005;
// The thread already runs under another threading model; the endpoint catalogue carries on.
inline constexpr std::uint32_t kCodeChangedMode = 0x80010106;

struct PlatformError {
  std::uint32_t code = kCodeFailed;
  std::string description;  // may be empty
};

// A call that reported success but handed back nothing: the engine fails the step with code 0.
inline PlatformError no_object_error() { return PlatformError{0, ""}; }

// "description (0xXXXXXXXX)" with trailing white space of the description removed, or the bare
// "0xXXXXXXXX" when there is no description.
std::string windows_error_text(const PlatformError& error);

// "0x" and eight upper-case hexadecimal digits.
std::string hex_code(std::uint32_t code);

template <class T>
using PlatformResult = Result<T, PlatformError>;
using PlatformStatus = Result<void, PlatformError>;

}  // namespace kestrel::platform::audio
