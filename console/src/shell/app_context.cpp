/*
 * Fills the application context from compile-time constants; VORNALE_DEV_SERVER decides whether
 * pages come from the development server or the app scheme.
 */
#include "shell/app_context.hpp"

#ifndef VORNALE_UPDATER_PUBKEY
#error "VORNALE_UPDATER_PUBKEY is set by the build (a cache setting with a development key by default)"
#endif

namespace vornale {

namespace {

constexpr const char* MAIN_TITLE = "Vornale控制台";
constexpr const char* DESCRIPTION = "Vornale 控制台:云机投屏、云盘管理与 RPA 编排桌面客户端";

// The label has to fit a pattern in the console's grant, or the window loses every framework
// command.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = MAIN_TITLE;
  w.width = 1440;
  w.height = 900;
  w.center = false;
  w.visible = true;
  w.focus = true;
  w.resizable = true;
  w.decorations = true;
  w.drag_drop = true;
  return w;
}

}  // namespace

AppContext generated_context(const AssetTable& assets) {
  AppContext c;
  // The version is given twice, as text and as three numbers; change both together.
  c.package = PackageInfo{"Vornale", "0.1.7", 0, 1, 7, "com.vornale.console", "vornale", DESCRIPTION};
#ifdef VORNALE_DEV_SERVER
  c.origin = std::string(DEV_SERVER_ORIGIN);
  c.dev_server = true;
#else
  c.origin = std::string(APP_ORIGIN);
#endif
  c.windows.push_back(main_window());
  c.grant = &console_grant();
  c.updater.pubkey = VORNALE_UPDATER_PUBKEY;
  // Only the address is kept, so the table must outlive the context.
  c.assets = &assets;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  return c;
}

}  // namespace vornale
