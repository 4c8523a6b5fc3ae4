/*
 * Pins the exact text and values around launching the screen server: its option list and shell
 * command, the identity of the local jar, the gate that recognises a shared build, and the wording
 * of a failed start. The jar's fingerprint also names its path on the device, so the identity
 * tests check both. The gate is process-wide state, set by a call or an environment variable, and
 * its test undoes both settings before it ends.
 */
#include "stream/session/jar_identity.hpp"
#include "stream/session/scrcpy_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vornale {
namespace {

TEST(ServerOptions, OrderedListForBothShapes) {
  EXPECT_EQ(server_options(0x4010, ServerOptions{0, 30, 4000000, 128000, false}, false),
            (std::vector<std::string>{"scid=00004010", "log_level=error", "tunnel_forward=false", "video=true",
                                      "audio=false", "video_codec=h264", "max_fps=30", "video_bit_rate=4000000",
                                      "cleanup=false"}));
  // Audio adds its codec and bit rate after cleanup, and a non-zero max size comes last. The list
  // above has neither, since its max size is 0 and its audio is off.
  EXPECT_EQ(server_options(0xdeadbeef, ServerOptions{1280, 60, 10000000, 128000, true}, true),
            (std::vector<std::string>{"scid=deadbeef", "log_level=error", "tunnel_forward=true", "video=true",
                                      "audio=true", "video_codec=h264", "max_fps=60", "video_bit_rate=10000000",
                                      "cleanup=false", "audio_codec=opus", "audio_bit_rate=128000",
                                      "max_size=1280"}));
  // The id is padded to eight hex digits, so 1 becomes 00000001.
  EXPECT_EQ(server_shell_command("/data/local/tmp/.vornale-scrcpy-4.1-0123abcd.jar", 1,
                                 ServerOptions{720, 60, 8000000, 128000, false}, false),
            "CLASSPATH=/data/local/tmp/.vornale-scrcpy-4.1-0123abcd.jar app_process / com.genymobile.scrcpy.Server "
            "4.1 scid=00000001 log_level=error tunnel_forward=false video=true audio=false video_codec=h264 "
            "max_fps=60 video_bit_rate=8000000 cleanup=false max_size=720");
}

TEST(JarIdentity, FingerprintIsLowFnv1a64) {
  // FNV-1a 64 of "a" is af63dc4c8601ec8c; of the empty input the offset basis cbf29ce484222325.
  const std::string a = "a";
  // Only the low 32 bits are kept: af63dc4c8601ec8c gives 8601ec8c.
  EXPECT_EQ(fingerprint_text(fnv1a64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()), 1))),
            "8601ec8c");
  EXPECT_EQ(fingerprint_text(fnv1a64({})), "84222325");

  const auto dir = std::filesystem::temp_directory_path() / ("jar_identity_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto jar = dir / "scrcpy-server";
  // The temporary stream closes at the end of the statement, so the byte is on disk before the jar
  // is read.
  std::ofstream(jar, std::ios::binary) << "a";
  const auto id = jar_fingerprint(jar);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, (JarIdentity{"8601ec8c", 1}));
  EXPECT_EQ(device_jar_path(id->fingerprint), "/data/local/tmp/.vornale-scrcpy-4.1-8601ec8c.jar");
  // Kept for the life of the process: a later change of the file is not seen.
  std::ofstream(jar, std::ios::binary) << "bb";
  // A fresh read would report size 2 and another fingerprint.
  EXPECT_EQ(*jar_fingerprint(jar), (JarIdentity{"8601ec8c", 1}));

  const auto missing = jar_fingerprint(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取 scrcpy-server 失败（" + (dir / "missing").string() + "）: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(JarIdentity, SharedBuildGateIsConfigurable) {
  const JarIdentity stand_in{"8601ec8c", 1};
  EXPECT_FALSE(is_shared_build(stand_in));
  set_shared_build_identity(stand_in);
  EXPECT_TRUE(is_shared_build(stand_in));
  // The same fingerprint with another size is refused: both fields must match.
  EXPECT_FALSE(is_shared_build(JarIdentity{"8601ec8c", 2}));
  // Cleared first, so that the match below can come only from the environment variable.
  set_shared_build_identity(std::nullopt);

  ::setenv(SHARED_BUILD_GATE_ENV, "8601ec8c:1", 1);
  EXPECT_TRUE(is_shared_build(stand_in));
  ::setenv(SHARED_BUILD_GATE_ENV, "not-a-gate", 1);
  // Text that is not of the form fingerprint:size opens the gate for nothing.
  EXPECT_FALSE(is_shared_build(stand_in));
  ::unsetenv(SHARED_BUILD_GATE_ENV);
}

TEST(SpawnServer, StartFailureIsWorded) {
  SpawnRequest req;
  req.adb = "/nonexistent/adb";
  req.device_key = "127.0.0.2:30000";
  const auto r = spawn_server(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动 scrcpy-server 失败: No such file or directory");
}

}  // namespace
}  // namespace vornale
