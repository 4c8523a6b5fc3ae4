#pragma once
// The phase of a test run by keyring_phases.sh: the same keyring files unlocked, then left locked, then unlocked
// again, each phase in a process of its own.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vornale::test {

enum class KeyringPhase { SAVED, LOCKED, UNLOCKED };

// None when the test runs outside keyring_phases.sh (it then skips).
inline std::optional<KeyringPhase> keyring_phase() {
  const char* phase = std::getenv("VORNALE_KEYRING_PHASE");
  const std::string p = phase ? phase : "";
  if (p == "saved") return KeyringPhase::SAVED;
  if (p == "locked") return KeyringPhase::LOCKED;
  if (p == "unlocked") return KeyringPhase::UNLOCKED;
  return std::nullopt;
}

// A folder that lasts over the three phases, for what a later phase compares with.
inline std::filesystem::path keyring_phase_dir() {
  const char* dir = std::getenv("VORNALE_KEYRING_PHASE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

}  // namespace vornale::test
