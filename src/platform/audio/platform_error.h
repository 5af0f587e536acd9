// Failures of the audio layer in the 32-bit result-code form that the audio engine's error texts
// carry ("description (0xXXXXXXXX)"), so that a step fails with the same code on every backend.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] PlatformResult {
 public:
  PlatformResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  PlatformResult(PlatformError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const PlatformError& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, PlatformError> state_;
};

template <>
class [[nodiscard]] PlatformResult<void> {
 public:
  PlatformResult() = default;
  PlatformResult(PlatformError error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const PlatformError& error() const {
    assert(failed_);
    return error_;
  }

 private:
  PlatformError error_;
  bool failed_ = false;
};

using PlatformStatus = PlatformResult<void>;

}  // namespace kestrel::platform::audio
