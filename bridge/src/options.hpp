#pragma once
// The bridge's command line: --jar, --warm, --scid, --video, --control, each followed by its value.
#include <cstdint>
#include <string>
#include <vector>

namespace zqw {

inline constexpr const char* BRIDGE_VERSION = "0.1.0";

struct Options {
  std::string jar = "/data/local/tmp/scrcpy-server.jar";
  std::uint64_t warm_seconds = 60;
  std::uint32_t scid = 1;  // 31 bits
  std::uint16_t video_port = 27183;
  std::uint16_t control_port = 27184;
};

struct ParsedOptions {
  Options options;
  std::vector<std::string> ignored;  // unknown arguments, in order
};

// The default scid is (pid AND 0x7ffffffe) OR 1: odd, and different per process.
std::uint32_t default_scid(long pid);

// args excludes the program name.
ParsedOptions parse_options(const std::vector<std::string>& args, long pid);

// Eight lower-case hexadecimal digits.
std::string scid_text(std::uint32_t scid);

}  // namespace zqw
