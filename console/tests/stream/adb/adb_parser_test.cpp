/*
 * Tests the functions that read a meaning out of adb's printed text: a device's state, whether a
 * connect worked, whether the server looks stale, whether a target is on the network, and the size
 * of a remote file. They take plain strings, so no adb runs here. Some inputs are recorded outputs
 * that are read from fixture files.
 */
#include "stream/adb/adb_parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vornale {
namespace {

// Texts captured from Debian's adb 29.0.6 (see fixtures/).
std::string fixture(const std::string& name) {
  // Binary mode keeps the recorded bytes, line ends included. A file that can't be opened gives an
  // empty string and no error.
  std::ifstream in(std::string(STREAM_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AdbParser, StateFromGetStateOutput) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::optional<std::string> state;
  };
  const std::vector<Case> table = {
      {"plain device", "device\n", "", "device"},
      {"crlf and other lines", "* daemon started successfully\r\nrecovery\r\ndevice\r\n", "", "recovery"},
      {"padded word", "  device  \n", "", "device"},
      {"case matters", "Device\n", "", std::nullopt},
      {"state only on stderr", "", "device\n", std::nullopt},
      {"not found (real)", "", fixture("get_state_not_found.stderr"), std::nullopt},
      {"offline (real)", "", fixture("get_state_offline.stderr"), "offline"},
      {"unauthorized", "", "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n",
       "unauthorized"},
      {"nothing", "", "", std::nullopt},
  };
  // The first stdout line that is a state wins, so recovery is returned and not the device after
  // it. On stderr a bare "device" doesn't count, but an error message that names offline or
  // unauthorized does.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_adb_state(c.out, c.err), c.state);
  }
  EXPECT_TRUE(is_stale_adb_state("offline"));
  EXPECT_TRUE(is_stale_adb_state("unauthorized"));
  EXPECT_FALSE(is_stale_adb_state("device"));
}

TEST(AdbParser, ConnectOutput) {
  const std::string already = fixture("connect_already.stdout");
  EXPECT_TRUE(adb_connect_confirmed(already, "127.0.0.3:5555"));
  // This target is a prefix of the one in the text, so a substring search would confirm the wrong
  // port.
  EXPECT_FALSE(adb_connect_confirmed(already, "127.0.0.3:555"));
  EXPECT_TRUE(adb_connect_confirmed("connected to 127.0.0.2:30000\r\n", "127.0.0.2:30000"));
  EXPECT_FALSE(adb_connect_confirmed(fixture("connect_refused.stdout"), "127.0.0.2:1"));
  EXPECT_EQ(adb_combined_output("  out\n", "err \n"), "out\nerr");
}

TEST(AdbParser, StaleServerEvidence) {
  struct Case {
    std::string msg;
    bool stale;
  };
  // A refused connection is no evidence against the server, even next to "protocol fault" and in
  // another letter case. A missing route, or a protocol fault without a refusal, is.
  for (const auto& c : std::vector<Case>{
           {fixture("connect_refused.stdout"), false},  // "failed to connect to ... Connection refused"
           {"failed to connect to '10.0.0.5:29900': No route to host", true},
           {"error: protocol fault (couldn't read status): Connection reset by peer", true},
           {"protocol fault and Connection Refused", false},
           {"cannot connect: timed out", false}}) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(adb_output_shows_stale_server(c.msg), c.stale);
  }
}

TEST(AdbParser, NetworkTargets) {
  struct Case {
    const char* target;
    bool network;
  };
  for (const Case c : {Case{"127.0.0.1:5555", false}, Case{"localhost:5555", false}, Case{"[::1]:5555", false},
                       Case{"0.0.0.0:5555", false}, Case{"127.0.0.2:30000", true},
                       Case{"192.168.1.20:29900", true}, Case{"emulator-5554", true}, Case{"127.0.0.1", false}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(is_network_adb_target(c.target), c.network);
  }
  const auto hp = split_adb_target("[::1]:5555");
  ASSERT_TRUE(hp);
  // The brackets are removed from the host, and the colons inside them don't split it.
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "5555");
  EXPECT_FALSE(split_adb_target("emulator-5554"));
}

TEST(AdbParser, RemoteSize) {
  using K = RemoteSize::Kind;
  struct Case {
    const char* out;
    K kind;
    std::uint64_t size;
  };
  // The last number is 2^64, one more than 64 bits can hold, so it is unreadable and doesn't wrap
  // to 0. Only the first word is read: "77 extra" gives 77, but 12ab is not a number.
  for (const Case c : {Case{"NOJAR\n", K::MISSING, 0}, Case{"1234\n", K::SIZE, 1234}, Case{"+1234", K::SIZE, 1234},
                       Case{"  77 extra\r\n", K::SIZE, 77}, Case{"-", K::UNREADABLE, 0}, Case{"12ab", K::UNREADABLE, 0},
                       Case{"", K::UNREADABLE, 0}, Case{"18446744073709551616", K::UNREADABLE, 0}}) {
    SCOPED_TRACE(c.out);
    const auto r = parse_remote_size(c.out);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::SIZE) {
      EXPECT_EQ(r.size, c.size);
    }
  }
}

}  // namespace
}  // namespace vornale
