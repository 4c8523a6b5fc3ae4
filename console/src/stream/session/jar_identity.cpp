/*
 * Identifies a server jar by the low 32 bits of its FNV-1a hash and its size, and decides whether
 * it is the shared-capable build. Successful fingerprints are remembered by path; the wanted
 * identity comes from an override, else the environment, else the built-in constant. The override
 * and the cache have separate mutexes, and neither is held while a file is read.
 */
#include "stream/session/jar_identity.hpp"

#include "stream/adb/adb_parser.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// The shared-capable build that the console ships; any other jar gets per-session servers only.
const JarIdentity BUILT_IN_SHARED_BUILD{"5b1c3f2e", 90788};

std::mutex gate_mutex;
std::optional<JarIdentity> gate_override;  // guarded by gate_mutex

std::mutex cache_mutex;
// Keyed by path alone: a jar replaced under the same path keeps its first identity until the
// process ends.
std::map<fs::path, JarIdentity> cache;  // guarded by cache_mutex; only grows

// Accepts eight lowercase hex digits, a colon and a decimal size, such as "0123abcd:500".
// Uppercase is refused because fingerprints are written in lowercase. A missing colon gives npos,
// which also fails the test for 8.
std::optional<JarIdentity> parse_gate(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != 8) return std::nullopt;
  const std::string fp(text.substr(0, colon));
  for (char c : fp) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const auto size = parse_unsigned_decimal(text.substr(colon + 1));
  if (!size) return std::nullopt;
  return JarIdentity{fp, *size};
}

}  // namespace

// Taking the running hash lets a file be hashed in chunks with the same result as in one pass.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t hash) {
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string fingerprint_text(std::uint64_t fnv64) {
  // Eight digits and the terminator; a low half of 0x1f becomes "0000001f".
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(fnv64 & 0xffffffffULL));
  return buf;
}

Result<JarIdentity> file_fingerprint(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return fail("读取 scrcpy-server 失败（" + file.string() + "）: " + std::strerror(errno));
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::uint64_t size = 0;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    hash = fnv1a64(std::span<const std::uint8_t>(buf.data(), n), hash);
    size += n;
    // A short read means end of file or an error, which ferror tells apart below. A file of
    // exactly 65536 bytes takes a second, empty read that leaves the hash unchanged.
    if (n < buf.size()) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return fail("读取 scrcpy-server 失败（" + file.string() + "）: " + std::strerror(err));
  return JarIdentity{fingerprint_text(hash), size};
}

Result<JarIdentity> jar_fingerprint(const fs::path& jar) {
  {
    std::lock_guard lock(cache_mutex);
    if (const auto it = cache.find(jar); it != cache.end()) return it->second;
  }
  auto id = file_fingerprint(jar);
  if (!id) return id;
  // Two threads may both have hashed the jar by now; emplace keeps the first entry. Failures are
  // not stored, so a later call tries again.
  std::lock_guard lock(cache_mutex);
  cache.emplace(jar, *id);
  return id;
}

std::string device_jar_path(const std::string& fingerprint) {
  return std::string(DEVICE_JAR_PREFIX) + fingerprint + ".jar";
}

JarIdentity shared_build_identity() {
  {
    std::lock_guard lock(gate_mutex);
    if (gate_override) return *gate_override;
  }
  if (const char* env = std::getenv(SHARED_BUILD_GATE_ENV)) {
    // A malformed value is ignored and the built-in identity applies.
    if (auto id = parse_gate(env)) return *id;
  }
  return BUILT_IN_SHARED_BUILD;
}

// An empty optional removes the override.
void set_shared_build_identity(std::optional<JarIdentity> identity) {
  std::lock_guard lock(gate_mutex);
  gate_override = std::move(identity);
}

bool is_shared_build(const JarIdentity& jar) {
  const JarIdentity want = shared_build_identity();
  // A fingerprint that is not eight characters long never matches, even if the override holds the
  // same text.
  return jar.fingerprint.size() == 8 && jar.fingerprint == want.fingerprint && jar.size == want.size;
}

}  // namespace vornale
