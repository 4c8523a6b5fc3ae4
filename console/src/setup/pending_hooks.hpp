#pragma once
// Default start-up steps of SetupDeps that do nothing, for tests of the hook. The gesture persistence loop is
// built (gesture_persist_loop, wired in main.cpp); its default here stays a no-op. The hand-over of a proxy password
// when a record without an id gets one is built (vpc_adopt_empty_id_password, wired in main.cpp); its default
// here stays a no-op for tests of the hook.
#include "support/app_handle.hpp"

#include <string>

namespace vornale {

inline void gesture_persist_loop_not_built(AppHandle&) {}
inline void vpc_credential_store_not_built(const std::string&) {}

}  // namespace vornale
