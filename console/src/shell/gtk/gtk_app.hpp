#pragma once
// The WebKitGTK backend of the application layer.
#include "shell/app.hpp"

namespace vornale {

Result<std::unique_ptr<App>> make_gtk_app(AppContext context, AppBuilder::Parts parts);

}  // namespace vornale
