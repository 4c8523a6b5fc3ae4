// The device build, run under qemu-aarch64-static, answers a ping.
#include "bridge_process.hpp"

#include <gtest/gtest.h>

namespace zqw::testing {
namespace {

TEST(BridgeAarch64, AnswersPingUnderQemu) {
  const auto video = free_port(), control = free_port();
  BridgeProcess p({QEMU_AARCH64, ZQW_BRIDGE_AARCH64}, {"--video", std::to_string(video), "--control", std::to_string(control)});
  // This line is logged only after both ports are bound, so the connection below finds a listening
  // socket.
  ASSERT_TRUE(p.wait_log("启动 v0.1.0", 20s)) << p.log();
  Conn c(control);
  const std::string reply = c.request(R"({"v":1,"op":"ping"})");
  EXPECT_NE(reply.find(R"("bridge":"0.1.0")"), std::string::npos) << reply;
  // The test opens no session, so the ping must be answered without one and report idle.
  EXPECT_NE(reply.find(R"("session":"idle")"), std::string::npos) << reply;
}

}  // namespace
}  // namespace zqw::testing
