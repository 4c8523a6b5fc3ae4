#pragma once
// Which screen-server jar this is: its fingerprint (low 32 bits of the file's 64-bit FNV-1a hash, 8 lower-case
// hex digits) and size. The fingerprint names the jar on the device, and the pair tells whether the jar is the
// build that supports the shared resident mode.
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vornale {

struct JarIdentity {
  std::string fingerprint;  // 8 lower-case hex digits
  std::uint64_t size = 0;
  bool operator==(const JarIdentity&) const = default;
};

inline constexpr const char* DEVICE_JAR_PREFIX = "/data/local/tmp/.vornale-scrcpy-4.1-";
// "fingerprint:size" of the shared-capable build, overriding the built-in identity (test and lab setups).
inline constexpr const char* SHARED_BUILD_GATE_ENV = "VORNALE_SHARED_BUILD_GATE";

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t hash = 0xcbf29ce484222325ULL);
std::string fingerprint_text(std::uint64_t fnv64);  // low 32 bits as 8 hex digits

// Computed once per path for the life of the process; "读取 scrcpy-server 失败（{path}）: {error}" when the
// file cannot be read.
Result<JarIdentity> jar_fingerprint(const std::filesystem::path& jar);
// A file fingerprint without the cache (the device bridge).
Result<JarIdentity> file_fingerprint(const std::filesystem::path& file);

// "/data/local/tmp/.vornale-scrcpy-4.1-<fingerprint>.jar"
std::string device_jar_path(const std::string& fingerprint);

// The identity of the shared-capable server build: the built-in one, the environment's override, or the one
// a test set.
JarIdentity shared_build_identity();
void set_shared_build_identity(std::optional<JarIdentity> identity);  // nullopt: back to the default
bool is_shared_build(const JarIdentity& jar);

}  // namespace vornale
