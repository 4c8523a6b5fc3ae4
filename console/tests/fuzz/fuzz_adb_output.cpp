// What adb prints for the session start's forwards (the forward listing, a new forward's port) and the
// drive's version check (`dumpsys package` output).
#include "commands/cloud_drive/push_install.hpp"
#include "stream/adb/adb_parser.hpp"
#include "stream/session/shared_server.hpp"
#include "stream/session/tunnel.hpp"

#include <string>
#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out(reinterpret_cast<const char*>(data), size);
  for (const char* remote : {"localabstract:scrcpy_00004010", "localabstract:scrcpy_00004010_ctrl"}) {
    (void)find_shared_forward(out, "127.0.0.2:5555", remote);
  }
  (void)parse_forward_port(trim_ascii(out));
  (void)read_dumpsys_versions(out);
  return 0;
}
