/*
 * Probes for a graphics processor and turns GL drawing off through environment variables when none
 * is found. The probe and the look at the environment both end in plain booleans, so the choice
 * between modes touches nothing; only the final step changes the process.
 */
#include "platform/shell/rendering_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/shell/shell_log.h"

namespace kestrel::platform {

namespace {

constexpr const char* kEnvironmentChoices[] = {"WEBKIT_DISABLE_COMPOSITING_MODE",
                                               "WEBKIT_DISABLE_DMABUF_RENDERER"};

// Presence alone counts as a choice: a variable set to "0" or to nothing still makes this true.
bool environment_chose() {
  for (const char* name : kEnvironmentChoices) {
    if (std::getenv(name)) return true;
  }
  return false;
}

}  // namespace

bool hardware_gl_available(const std::filesystem::path& dri_dir) {
  std::error_code error;
  // A missing or unreadable directory sets `error`, which ends the loop at once and gives false.
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    // Searching from position 0 tests only the start of the name: renderD128 passes, card0 does
    // not.
    if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
    int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

RenderingMode choose_rendering_mode(bool hardware_gl, bool environment_chose) {
  if (hardware_gl || environment_chose) return RenderingMode::kWebViewDefault;
  return RenderingMode::kWithoutGl;
}

RenderingMode apply_rendering_mode() {
  RenderingMode mode = choose_rendering_mode(hardware_gl_available(), environment_chose());
  if (mode == RenderingMode::kWithoutGl) {
    // Both the view's process and the web process read these at start-up; the web process
    // inherits them from this one.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    shell_log_info("no hardware GL: the web view draws without GL");
  }
  return mode;
}

}  // namespace kestrel::platform
