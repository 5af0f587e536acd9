/*
 * Maps PulseAudio error numbers to the platform's result codes in two passes. The first returns a
 * distinct code and text for the errors it lists; the second only chooses a wording for what is
 * left, which shares kCodeFailed.
 */
#include <pulse/def.h>

#include "platform/audio/pulse/pulse_backend.h"

namespace kestrel::platform::audio {

PlatformError pulse_error(int pa_error) {
  switch (pa_error) {
    case PA_ERR_NOENTITY:
      return {kCodeNotFound, "audio device not found"};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
      return {kCodeServerNotRunning, "audio server not running"};
    case PA_ERR_KILLED:
      return {kCodeDeviceRemoved, "audio device removed"};
    case PA_ERR_NOTSUPPORTED:
      return {kCodeUnsupportedFormat, "audio format not supported"};
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return {kCodeAccessDenied, "access to the audio server denied"};
    // The same code and text that PulseConnection gives when its own timer runs out, so both look
    // alike to a caller.
    case PA_ERR_TIMEOUT:
      return {kCodeTimedOut, "audio server did not answer in time"};
    case PA_ERR_BUSY:
      return {kCodeBusy, "audio device busy"};
    default:
      break;
  }
  // Our own words for the rest; never the library's texts or bare numbers, since the page reads
  // some words and numbers in an error as a rejected API key.
  const char* reason = nullptr;
  switch (pa_error) {
    case PA_ERR_PROTOCOL:
      reason = "protocol error";
      break;
    case PA_ERR_INVALID:
      reason = "invalid request";
      break;
    case PA_ERR_INTERNAL:
      reason = "internal error";
      break;
    case PA_ERR_IO:
      reason = "input/output error";
      break;
    case PA_ERR_NODATA:
      reason = "no data";
      break;
    case PA_ERR_VERSION:
      reason = "incompatible server version";
      break;
    case PA_ERR_TOOLARGE:
      reason = "request too large";
      break;
    default:
      break;
  }
  // PA_ERR_IO gives "audio server request failed: input/output error"; a number not listed, such
  // as the PA_ERR_UNKNOWN that last_error() puts in place of PA_OK, gives the text without a
  // reason.
  return {kCodeFailed, reason ? std::string("audio server request failed: ") + reason
                              : std::string("audio server request failed")};
}

}  // namespace kestrel::platform::audio
