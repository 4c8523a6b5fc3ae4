// backup_import_stream against the simulated box: the body as the box receives it, frames, endings, cancel.
#include "transfers/transfer_sim.hpp"

#include <fstream>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Byte i is (i * 131 + 7) mod 256, so the file starts 7, 138, 13 and is the same on every run. The
// stream closes on return, so callers see the full size on disk.
fs::path package(const test::TransferSim& sim, const std::string& name, std::size_t bytes) {
  const fs::path p = sim.scratch / name;
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xff));
  return p;
}

// The slashes after the host and the spaces round the path and file name are extra; the query the
// box logs has plain b+1.tar. Progress goes to channel 1 and event frames to channel 2.
json import_args(const test::TransferSim& sim, const fs::path& file, const json& options, const std::string& id,
                 bool v2 = false) {
  return {{"host", sim.base + "//"}, {"v2", v2}, {"filePath", " " + file.string()}, {"filename", " b 1.tar "},
          {"options", options}, {"transferId", id}, {"onProgress", test::channel_ref(1)},
          {"onFrame", test::channel_ref(2)}};
}

// The steps are what the box plays back as its answer. Members of extra are merged in at the top
// level and can set the status, content type, body or way of ending.
void script(const test::TransferSim& sim, const json& steps, const json& extra = json::object()) {
  json s = {{"op", "importScript"}, {"steps", steps}};
  s.update(extra);
  sim.control(s);
}

// Matches both /android/import and /androidV2/import. The model pack path contains "/import" too
// and has to be left out by name; the last match wins.
json last_import(const test::TransferSim& sim) {
  json last;
  for (const auto& e : sim.log()) {
    if (e["path"].get<std::string>().find("/import") != std::string::npos && e["path"] != "/phoneModel/import") last = e;
  }
  return last;
}

std::vector<std::string> frame_texts(test::ChannelLog& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages(2)) out.push_back(m.get<std::string>());
  return out;
}

TEST(BackupImport, BodyFramesAndTheRestoredName) {
  NEED_TRANSFER_SIM();
  // The 5 bytes past 3 MiB give the final progress message a count of its own, apart from the one
  // at 3 MiB.
  const fs::path file = package(*sim, "p.tar", 3 * 1024 * 1024 + 5);
  // The word "restoring" is split over two writes with a pause between, and its frame ends in CRLF
  // pairs. The next frame has two data lines, and the last lacks its closing blank line. Three
  // frames must come out: the split one joined, the unfinished one dropped.
  script(*sim, {{{"text", "data: {\"stage\":\"uploading\"}\n\ndata: {\"stage\":\"resto"}},
                {{"pauseMs", 50}},
                {{"text", "ring\"}\r\n\r\n"}},
                {{"text", "event: done\ndata: {\"stage\":\"complete\",\ndata: \"container\":\"c1\"}\n\n"}},
                {{"text", "data: {\"stage\":\"trailing-without-blank-line\"}"}}});
  auto channels = std::make_shared<test::ChannelLog>();
  // The query below leaves out the null keepPorts but sends the false keepMac, and the name loses
  // its outer spaces.
  json options = {{"indexNum", 3}, {"name", "  slot 3 "}, {"start", true}, {"keepMac", false}, {"keepPorts", nullptr}};
  // The name c1 is the container of the complete event, whose JSON has to be joined from two data
  // lines before it can be parsed.
  EXPECT_EQ(sim->call("backup_import_stream", import_args(*sim, file, options, "i-1"), channels), R"(ok {"name":"c1"})");
  const json entry = last_import(*sim);
  EXPECT_EQ(entry["path"], "/android/import");
  EXPECT_EQ(entry["query"], "?filename=b+1.tar&indexNum=3&name=slot+3&start=true&keepMac=false");
  EXPECT_EQ(entry["contentType"], "application/octet-stream");
  EXPECT_EQ(entry["contentLength"], std::to_string(fs::file_size(file)));
  EXPECT_EQ(entry["sha256"], test::sha256_file(file));
  EXPECT_EQ(frame_texts(*channels),
            (std::vector<std::string>{"data: {\"stage\":\"uploading\"}", "data: {\"stage\":\"restoring\"}",
                                      "event: done\ndata: {\"stage\":\"complete\",\ndata: \"container\":\"c1\"}"}));
  const auto progress = channels->messages(1);
  ASSERT_EQ(progress.size(), 4u);  // 1, 2 and 3 MiB, then the final one
  EXPECT_EQ(progress[0]["transferred"], 1024 * 1024);
  EXPECT_EQ(progress.back()["transferred"], fs::file_size(file));
  EXPECT_EQ(progress.back()["total"], fs::file_size(file));

  // v2, an empty option record, and a small package: only the final progress message.
  const fs::path small = package(*sim, "small.tar", 512 * 1024);
  script(*sim, {{{"text", "data: {\"stage\":\"complete\"}\n\n"}}});
  auto small_channels = std::make_shared<test::ChannelLog>();
  EXPECT_EQ(sim->call("backup_import_stream", import_args(*sim, small, json::object(), "i-2", true), small_channels),
            R"(ok {"name":null})");
  EXPECT_EQ(last_import(*sim)["path"], "/androidV2/import");
  EXPECT_EQ(last_import(*sim)["query"], "?filename=b+1.tar");
  // At 524288 bytes the upload never reaches the first 1 MiB step, so one message is left.
  ASSERT_EQ(small_channels->messages(1).size(), 1u);
  EXPECT_EQ(small_channels->messages(1)[0]["transferred"], 524288);
  EXPECT_EQ(small_channels->messages(1)[0]["total"], 524288);
}

TEST(BackupImport, HowTheStreamEnds) {
  NEED_TRANSFER_SIM();
  const fs::path file = package(*sim, "e.tar", 1000);
  // Sends the same 1000-byte package each time, so the results differ only by what the box
  // answers.
  const auto run = [&](const json& steps, const json& extra = json::object()) {
    script(*sim, steps, extra);
    return sim->call("backup_import_stream", import_args(*sim, file, json::object(), "i-end"));
  };
  // An error event wins over a complete event seen before it, even one that carried a name.
  EXPECT_EQ(run({{{"text", "data: {\"stage\":\"complete\",\"name\":\"n\"}\n\ndata: {\"stage\":\"error\",\"msg\":\"空间不足\"}\n\n"}}}),
            "error 空间不足");
  EXPECT_EQ(run({{{"text", "data: {\"stage\":\"error\"}\n\n"}}}), "error 导入失败");
  EXPECT_EQ(run({{{"text", "data: {\"stage\":\"restoring\"}\n\n"}}}),
            "error 进度流结束但没有收到完成事件（盒子可能已中途失败，请到云机列表核对）");
  // More than 1 MiB arrives without the blank line that would end a frame. The import gives up
  // instead of buffering on.
  EXPECT_EQ(run({{{"fill", {{"count", 1024 * 1024 + 1}, {"byte", 97}}}}}), "error 进度帧异常膨胀，已中断");
  // Status 200 alone does not make it an event stream: a JSON answer counts as a refusal, and its
  // message field becomes the error.
  EXPECT_EQ(run({}, {{"status", 200}, {"contentType", "application/json"}, {"body", "{\"message\":\"槽位被占用\"}"}}),
            "error 槽位被占用");
  EXPECT_EQ(run({}, {{"status", 503}}), "error 盒子返回 HTTP 503");
  // A refusal is read up to 64 KiB: a longer one is its own text cut there.
  EXPECT_EQ(run({{{"fill", {{"count", 1024 * 1024}, {"byte", 114}}}}}, {{"status", 200}, {"contentType", "application/json"}}),
            "error " + std::string(64 * 1024, 'r'));
  sim->control({{"op", "importScript"}, {"steps", json::array()}});
}

TEST(BackupImport, RefusalsAndCancel) {
  NEED_TRANSFER_SIM();
  const auto run = [&](const json& args) { return sim->call("backup_import_stream", args); };
  const fs::path empty = package(*sim, "empty.tar", 0);
  EXPECT_EQ(run(import_args(*sim, empty, json::object(), "i-r")), "error 备份包是空文件（0 字节）");
  EXPECT_EQ(run(import_args(*sim, sim->scratch, json::object(), "i-r")), "error 备份包不是文件");
  EXPECT_EQ(run(import_args(*sim, sim->scratch / "none", json::object(), "i-r")).rfind("error 读取备份包失败: ", 0), 0u);
  const fs::path file = package(*sim, "c.tar", 4 * 1024 * 1024);
  json args = import_args(*sim, file, json::object(), "i-r");
  args["filename"] = "a/b";
  EXPECT_EQ(run(args), "error 备份包名不能包含路径分隔符: a/b");
  // A number given as text and 2147483648, one past the largest signed 32-bit value, are both
  // refused as bad arguments and not converted.
  EXPECT_EQ(run(import_args(*sim, file, {{"indexNum", "3"}}, "i-r")).rfind("error invalid args `options`", 0), 0u);
  EXPECT_EQ(run(import_args(*sim, file, {{"indexNum", 2147483648LL}}, "i-r")).rfind("error invalid args `options`", 0), 0u);

  // During the upload (a slow reader holds the body back).
  sim->control({{"op", "fault"}, {"path", "/android/import"}, {"fault", {{"readDelayMs", 200}}}});
  script(*sim, {{{"text", "data: {\"stage\":\"complete\"}\n\n"}}});
  auto up = sim->start("backup_import_stream", import_args(*sim, file, json::object(), "i-up"));
  // Lets the upload begin before the cancel arrives, while the slow reader keeps the 4 MiB from
  // being through already.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim->call("backup_cancel_transfer", {{"transferId", "i-up"}});
  const std::string cancelled_upload = up->wait(std::chrono::seconds(20));
  // A cancel during the upload surfaces as a failed request; only the event stream phase below
  // answers with the plain cancelled text.
  EXPECT_EQ(cancelled_upload.rfind("error 上传请求失败: ", 0), 0u) << cancelled_upload;
  sim->control({{"op", "fault"}, {"path", "/android/import"}, {"fault", nullptr}});

  // During the event stream.
  script(*sim, {{{"text", "data: {\"stage\":\"restoring\"}\n\n"}}}, {{"end", "hold"}});
  auto channels = std::make_shared<test::ChannelLog>();
  auto stream = sim->start("backup_import_stream", import_args(*sim, file, json::object(), "i-stream"), channels);
  // A frame on channel 2 proves that the event stream is being read, and the "hold" ending keeps
  // the box from closing it, so the cancel lands in this phase.
  ASSERT_TRUE(channels->wait_count(2, 1, std::chrono::seconds(20)));
  sim->call("backup_cancel_transfer", {{"transferId", "i-stream"}});
  EXPECT_EQ(stream->wait(std::chrono::seconds(20)), "error 已取消");
  sim->control({{"op", "importScript"}, {"steps", json::array()}});
}

}  // namespace
}  // namespace vornale
