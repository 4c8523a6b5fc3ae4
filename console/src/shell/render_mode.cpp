/*
 * Settles whether web views paint on the CPU. A setting of cpu or gpu decides alone; under AUTO
 * the answer comes from what is known about the machine's OpenGL, which the string tests here
 * derive from renderer names and device extension lists.
 */
#include "shell/render_mode.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vornale {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned parameter matters because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<RenderingChoice> parse_rendering_choice(const char* value) {
  // A null pointer is what getenv gives for an unset variable.
  if (!value) return RenderingChoice::AUTO;
  const std::string v = lower(value);
  if (v.empty() || v == "auto") return RenderingChoice::AUTO;
  if (v == "cpu") return RenderingChoice::CPU;
  if (v == "gpu") return RenderingChoice::GPU;
  return std::nullopt;
}

bool is_software_gl_renderer(std::string_view renderer) {
  const std::string r = lower(renderer);
  // Mesa names its rasterisers in the renderer string ("llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe",
  // "Software Rasterizer" for swrast); SwiftShader and the Windows basic renderer do the same.
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader",
                           "microsoft basic render"}) {
    if (r.find(word) != std::string::npos) return true;
  }
  return false;
}

bool has_gl_extension(std::string_view list, std::string_view name) {
  if (name.empty()) return false;
  // A hit inside a longer word does not end the search: for "EGL_A" in "EGL_AB EGL_A" the hit at 0
  // fails its end test and the one at 7 succeeds.
  for (std::size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const bool ends = at + name.size() == list.size() || list[at + name.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

std::optional<bool> only_software_gl_devices(const std::vector<std::string>& device_extensions) {
  // all_of is true for an empty list, which would report software rendering with no device seen.
  if (device_extensions.empty()) return std::nullopt;
  return std::all_of(device_extensions.begin(), device_extensions.end(),
                     [](const std::string& e) { return has_gl_extension(e, "EGL_MESA_device_software"); });
}

bool use_cpu_rendering(RenderingChoice choice, std::optional<bool> software_gl) {
  switch (choice) {
    case RenderingChoice::CPU:
      return true;
    case RenderingChoice::GPU:
      return false;
    case RenderingChoice::AUTO:
      break;
  }
  // An unknown probe result counts as not software, so the CPU path is not forced.
  return software_gl.value_or(false);
}

}  // namespace vornale
