#pragma once
// Start-up steps of SetupDeps that do nothing: the defaults for tests of the hook. The entry wires the real
// steps (gesture_persist_loop, vpc_adopt_empty_id_password) in console_setup_deps.cpp.
#include "support/app_handle.hpp"

#include <string>

namespace vornale {

inline void gesture_persist_loop_noop(AppHandle&) {}
inline void adopt_empty_id_credential_noop(const std::string&) {}

}  // namespace vornale
