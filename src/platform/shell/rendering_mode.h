// How the web view draws. Its default renderer draws through GL; on a machine without a graphics
// processor (a virtual machine, a remote desktop, a display server without GPU access) that GL is
// a software rasterizer that costs whole cores and has crashed the web process. There the view
// draws without GL instead, which is cheap for a page like ours.
#pragma once

#include <filesystem>

namespace kestrel::platform {

enum class RenderingMode {
  kWebViewDefault,  // hardware GL is there: the web view's own choice
  kWithoutGl,       // no hardware GL: draw in software without GL, no compositing
};

// True when some DRM render node under `dri_dir` (renderD*) can be opened for reading and writing:
// the one sign of hardware GL that holds before any display or GL library is started.
bool hardware_gl_available(const std::filesystem::path& dri_dir = "/dev/dri");

// The mode for this machine; a rendering choice already made in the web view's own environment
// variables (WEBKIT_DISABLE_COMPOSITING_MODE, WEBKIT_DISABLE_DMABUF_RENDERER) is left to them.
RenderingMode choose_rendering_mode(bool hardware_gl, bool environment_chose);

// Reads the machine and the environment, and, for kWithoutGl, tells the web view before GTK or
// WebKit start (it reads its choice once, at start-up). Call before the first window is built,
// while the process has no other thread.
RenderingMode apply_rendering_mode();

}  // namespace kestrel::platform
