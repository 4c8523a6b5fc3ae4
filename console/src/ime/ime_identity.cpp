/*
 * Builds adb shell arguments and tests input-method ids by plain string checks, without asking a
 * device.
 */
#include "ime/ime_identity.hpp"

#include "ime/ime_text.hpp"

namespace vornale {

std::vector<std::string> adb_shell_args(std::string command) { return {"shell", std::move(command)}; }

bool is_safe_ime_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return false;
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // Spaces, quotes and semicolons fail here, and so does a hyphen; a second slash passes.
    if (!letter && !digit && c != '.' && c != '_' && c != '/' && c != '$') return false;
  }
  return true;
}

bool is_own_ime_service(std::string_view id) { return trim_unicode_space(id) == IME_SERVICE_ID; }

// Nothing is escaped, so the id must have passed is_safe_ime_id first.
std::string shell_quoted_ime_id(std::string_view id) { return "'" + std::string(id) + "'"; }

}  // namespace vornale
