#pragma once
// How the web views paint: with WebKit's accelerated compositing (OpenGL) or its CPU path. On a machine whose only
// OpenGL is a software rasteriser (no GPU, a virtual display, a remote session), compositing draws every frame's
// layers twice on the CPU, once into textures and once more to composite them: a dialog over a page then costs a
// quarter of a second of CPU per keystroke. The CPU path paints only the damaged area, once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr const char* RENDERING_ENV = "VORNALE_RENDERING";

enum class RenderingChoice { AUTO, CPU, GPU };

// $VORNALE_RENDERING: "cpu" or "gpu" forces that path; unset, empty or "auto" leaves it to the renderer probe. Any
// other value is nullopt (the caller says so and takes AUTO).
std::optional<RenderingChoice> parse_rendering_choice(const char* value);

// Whether a space-separated extension list (EGL's) holds `name` as a whole word.
bool has_gl_extension(std::string_view list, std::string_view name);

// Whether an OpenGL renderer string names a software rasteriser (Mesa's llvmpipe, softpipe and swrast, and the
// like) rather than a GPU.
bool is_software_gl_renderer(std::string_view renderer);

// From the extension lists of the EGL devices the machine offers: true when every one is a software rasteriser
// (Mesa lists its own after any GPU), false when a GPU is among them, nullopt for no devices at all.
std::optional<bool> only_software_gl_devices(const std::vector<std::string>& device_extensions);

// Whether the views paint on the CPU: forced either way, else when the probe found only software OpenGL. A failed
// probe (nullopt) keeps WebKit's own choice: without any OpenGL it takes the CPU path by itself.
bool use_cpu_rendering(RenderingChoice choice, std::optional<bool> software_gl);

}  // namespace vornale
