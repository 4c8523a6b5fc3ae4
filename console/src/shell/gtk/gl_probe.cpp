/*
 * Finds out whether OpenGL on this machine is drawn by a GPU or in software, using EGL alone. The
 * extension strings of the enumerated devices are judged first. When they give no verdict, a
 * throwaway OpenGL ES 2 context is created and its renderer string is judged instead. That
 * fallback initialises and terminates the default EGL display, so nothing else in the process may
 * be using it meanwhile.
 */
#include "shell/gtk/gl_probe.hpp"

#include "shell/render_mode.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <vector>

namespace vornale {

namespace {

std::string text_or_empty(const char* s) { return s ? s : ""; }

// The extension list of every EGL device; empty when EGL cannot enumerate them.
std::vector<std::string> device_extensions() {
  std::vector<std::string> out;
  // Client extensions are asked for without a display. An EGL that has none returns null, which
  // becomes an empty list and ends the search here.
  if (!has_gl_extension(text_or_empty(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS)), "EGL_EXT_device_enumeration"))
    return out;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !query_string) return out;
  // The query writes at most 32 entries and sets count to the number written, so the loop below
  // stays inside the array.
  EGLDeviceEXT devices[32];
  EGLint count = 0;
  if (!query_devices(32, devices, &count)) return out;
  for (EGLint i = 0; i < count; ++i) out.push_back(text_or_empty(query_string(devices[i], EGL_EXTENSIONS)));
  return out;
}

std::optional<std::string> context_renderer() {
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  std::optional<std::string> renderer;
  const bool surfaceless =
      has_gl_extension(text_or_empty(eglQueryString(display, EGL_EXTENSIONS)), "EGL_KHR_surfaceless_context");
  // A surface type of 0 puts no demand on the config. Without surfaceless contexts it must support
  // pbuffers, because a 1x1 one is made current below.
  const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                   surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  const EGLint pbuffer_attribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, config_attribs, &config, 1, &count) && count > 0) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
    if (context != EGL_NO_CONTEXT) {
      EGLSurface surface = surfaceless ? EGL_NO_SURFACE : eglCreatePbufferSurface(display, config, pbuffer_attribs);
      if ((surfaceless || surface != EGL_NO_SURFACE) && eglMakeCurrent(display, surface, surface, context)) {
        // The string belongs to the context, so it is copied before the context goes.
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace

std::optional<GlProbe> probe_gl() {
  const auto devices = device_extensions();
  if (const auto software = only_software_gl_devices(devices)) {
    // Two devices with a true verdict give "2 EGL device(s), software only".
    return GlProbe{*software, std::to_string(devices.size()) + (*software ? " EGL device(s), software only"
                                                                           : " EGL device(s), a GPU among them")};
  }
  // Without device enumeration, a context says what it renders with (loading the driver takes a moment).
  if (auto renderer = context_renderer()) return GlProbe{is_software_gl_renderer(*renderer), *renderer};
  return std::nullopt;
}

}  // namespace vornale
