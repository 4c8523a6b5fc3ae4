// model_pack_import against a stand-in box whose answer runs on and on: read up to the reply limit, then hung up on.
#include "commands/model_display/model_pack.hpp"
#include "common/run_task.hpp"
#include "common/trickling_peer.hpp"
#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;

TEST(ModelPackImport, AnAnswerPastTheReplyLimitIsCutThereAndTheBoxHungUpOn) {
  const fs::path pack = fs::temp_directory_path() / ("pack-import-reply-" + std::to_string(::getpid()) + ".zip");
  std::ofstream(pack, std::ios::binary) << "PK\x03\x04";
  struct Case {
    int status;
    const char* prefix;  // before the answer's first 200 characters
  };
  for (const Case c : {Case{200, "error 机型包导入失败："}, Case{500, "error 盒子返回 HTTP 500: "}}) {
    SCOPED_TRACE(c.status);
    test::TricklingPeer box(c.status, "application/json", http::REPLY_BODY_LIMIT + 4096);
    ASSERT_NE(box.port(), 0);
    const Result<std::string> r = test::run(model_pack_import("127.0.0.1", box.port(), pack.string()));
    const test::TrickleOutcome seen = box.outcome();
    EXPECT_TRUE(seen.hung_up) << "the box sent all " << seen.sent << " bytes";
    EXPECT_NE(seen.request.find("POST /phoneModel/import HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(r ? "ok " + *r : "error " + r.error(), c.prefix + box.body().substr(0, 200));
  }
  fs::remove(pack);
}

}  // namespace
}  // namespace vornale
