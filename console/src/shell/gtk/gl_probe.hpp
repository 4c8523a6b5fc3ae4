#pragma once
// What OpenGL the web views would composite with, read once at start.
#include <optional>
#include <string>

namespace vornale {

struct GlProbe {
  bool software = false;
  std::string what;  // for the log: the renderer string, or the devices seen
};

// Through EGL: the devices it enumerates when it can (cheap: no driver is loaded), else the GL_RENDERER string
// of an OpenGL ES context on its default display; nullopt when neither answers. Must run before WebKit opens its
// own EGL display: the fallback's display is terminated when it is done.
std::optional<GlProbe> probe_gl();

}  // namespace vornale
