/*
 * Tests how CPU or GPU rendering is chosen. An override text is parsed into a choice, and a
 * renderer name or the extension lists of the GL devices tell whether drawing happens in software.
 * The last test joins the two: a forced choice stands, while AUTO follows the probe.
 */
#include "shell/render_mode.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(RenderMode, OverrideValues) {
  struct Case {
    const char* value;
    // nullopt means the text was refused, which differs from AUTO: an unset or empty value gives
    // AUTO, but " cpu" is refused and not trimmed.
    std::optional<RenderingChoice> want;
  } cases[] = {
      {nullptr, RenderingChoice::AUTO}, {"", RenderingChoice::AUTO},    {"auto", RenderingChoice::AUTO},
      {"cpu", RenderingChoice::CPU},    {"CPU", RenderingChoice::CPU},  {"gpu", RenderingChoice::GPU},
      {"Gpu", RenderingChoice::GPU},    {"software", std::nullopt},     {"1", std::nullopt},
      {" cpu", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(parse_rendering_choice(c.value), c.want);
  }
}

TEST(RenderMode, SoftwareRenderersAreTold) {
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"Google SwiftShader", true},
      {"Microsoft Basic Render Driver", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) UHD Graphics)", false},
      {"", false},
  };
  // The word LLVM alone doesn't decide it: the radeonsi name contains it and is still hardware. An
  // empty name doesn't count as software either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renderer);
    EXPECT_EQ(is_software_gl_renderer(c.renderer), c.software);
  }
}

TEST(RenderMode, DeviceListsAreReadWordByWord) {
  const char* const soft = "EGL_MESA_device_software";
  struct Word {
    const char* list;
    const char* name;
    bool found;
  } words[] = {
      {"EGL_MESA_device_software EGL_EXT_device_drm_render_node", soft, true},
      {"EGL_EXT_device_drm EGL_MESA_device_software", soft, true},
      {"EGL_MESA_device_software_x", soft, false},
      {"X_EGL_MESA_device_software", soft, false},
      {"", soft, false},
      {"EGL_KHR_debug", "", false},
  };
  // The name must be a whole word of the list, so a longer word that begins or ends with it fails.
  // An empty name is not found, though a substring search would find it anywhere.
  for (const auto& w : words) {
    SCOPED_TRACE(w.list);
    EXPECT_EQ(has_gl_extension(w.list, w.name), w.found);
  }

  const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::optional<bool> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"software alone", {software}, true},
      {"a GPU and Mesa's own", {gpu, software}, false},
      {"a GPU alone", {gpu}, false},
      {"a device without extensions", {""}, false},
  };
  // One device that isn't software is enough for false, and a device without extensions is such a
  // device. With no devices there is no answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(only_software_gl_devices(c.devices), c.want);
  }
}

TEST(RenderMode, ForcedChoiceWinsOverTheProbe) {
  EXPECT_TRUE(use_cpu_rendering(RenderingChoice::AUTO, true));
  EXPECT_FALSE(use_cpu_rendering(RenderingChoice::AUTO, false));
  // Without an answer from the probe AUTO stays on the GPU; it takes a definite true to move it to
  // the CPU.
  EXPECT_FALSE(use_cpu_rendering(RenderingChoice::AUTO, std::nullopt));
  for (const auto& software : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    EXPECT_TRUE(use_cpu_rendering(RenderingChoice::CPU, software));
    EXPECT_FALSE(use_cpu_rendering(RenderingChoice::GPU, software));
  }
}

}  // namespace
}  // namespace vornale
