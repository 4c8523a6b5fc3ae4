// backup_download against the simulated box: resume after a cut, the box's other answers, cancel, names.
#include "transfers/transfer_sim.hpp"

#include "http/http_client.hpp"
#include "support/runtime.hpp"

#include <fstream>
#include <future>
#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t MIB = 1024 * 1024;

// An empty target folder under the simulator's scratch directory. It is cleared on construction
// because a leftover package or .part would change the file names and resume offsets the tests
// expect; nothing removes it afterwards.
struct Folder {
  fs::path path;
  explicit Folder(const test::TransferSim& sim, const std::string& name) : path(sim.scratch / name) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
};

// Cuts off the "ok " prefix and parses the rest. Any other answer is recorded as a failure and
// gives a null json, so that the parser does not throw on an error text.
json ok_json(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  return answer.rfind("ok ", 0) == 0 ? json::parse(answer.substr(3)) : json();
}

// The host carries an extra slash and destDir a space on both sides. The expected paths hold no
// such spaces, so the calls made through here also cover the trimming. Progress goes to channel 1,
// which the tests read with messages(1).
json download_args(const test::TransferSim& sim, const std::string& name, const fs::path& dir, const std::string& id) {
  return {{"host", sim.base + "/"}, {"name", name}, {"destDir", " " + dir.string() + " "}, {"transferId", id},
          {"onProgress", test::channel_ref(1)}};
}

// Sets how the box misbehaves on the download path. A null f takes the fault away, which is needed
// before a download that should run normally.
void fault(const test::TransferSim& sim, const json& f) {
  sim.control({{"op", "fault"}, {"path", "/backup/download"}, {"fault", f}});
}

// Takes the log as oldest first and keeps overwriting, so the newest download remains; the result
// is null if there was none.
json last_download(const test::TransferSim& sim) {
  json last;
  for (const auto& e : sim.log()) {
    if (e["path"] == "/backup/download") last = e;
  }
  return last;
}

TEST(BackupDownload, CutThenResumedToTheBoxsBytes) {
  NEED_TRANSFER_SIM();
  const auto backup = sim->control({{"op", "backup"}, {"name", "b 1.tar.gz"}, {"size", 5 * MIB}, {"seed", 3}});
  Folder dir(*sim, "resume");
  // The wanted name is taken, so the download moves to "b 1 (1).tar.gz": the number goes before
  // the whole .tar.gz, not before .gz.
  std::ofstream(dir.path / "b 1.tar.gz") << "already here";
  // The box stops after 3 MiB, the 3145728 of 5242880 bytes named in the error below.
  fault(*sim, {{"cutAfter", 3 * MIB}});
  auto channels = std::make_shared<test::ChannelLog>();
  EXPECT_EQ(sim->call("backup_download", download_args(*sim, "b 1.tar.gz", dir.path, "t-cut"), channels),
            "error 下载不完整（3145728/5242880 字节），已保留 .part 供重试续传");
  const fs::path part = dir.path / "b 1 (1).tar.gz.part";
  EXPECT_EQ(fs::file_size(part), 3 * MIB);
  EXPECT_EQ(last_download(*sim)["query"], "?name=b+1.tar.gz&delete=false");
  EXPECT_EQ(last_download(*sim)["range"], nullptr);

  fault(*sim, nullptr);
  auto resumed = std::make_shared<test::ChannelLog>();
  // The second run settles on the same free name, finds its .part there and asks for the rest from
  // byte 3145728, the size of that file.
  json reply = ok_json(sim->call("backup_download", download_args(*sim, "b 1.tar.gz", dir.path, "t-cut"), resumed));
  // The reply counts the whole package, 5 MiB, not just the 2 MiB fetched by this run.
  EXPECT_EQ(reply.dump(), json({{"path", (dir.path / "b 1 (1).tar.gz").string()}, {"bytes", 5 * MIB}, {"resumed", true}}).dump());
  EXPECT_EQ(last_download(*sim)["range"], "bytes=3145728-");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(test::sha256_file(dir.path / "b 1 (1).tar.gz"), backup["sha256"]);
  const auto progress = resumed->messages(1);
  ASSERT_GE(progress.size(), 2u);
  // The first message comes with the chunk that reaches 4 MiB. Pieces that arrive while the last one is being
  // written are handed over together (up to a receive window), so under load that chunk may end anywhere up to
  // the whole package.
  EXPECT_GE(progress.front()["transferred"].get<std::uint64_t>(), 4 * MIB);
  EXPECT_LE(progress.front()["transferred"].get<std::uint64_t>(), 5 * MIB);
  EXPECT_EQ(progress.front()["total"], 5 * MIB);
  EXPECT_EQ(progress.back()["transferred"], 5 * MIB);
  EXPECT_EQ(progress.back()["total"], 5 * MIB);
  // Compared as raw text, which also fixes the order of the fields; the speed varies from run to
  // run and is left out.
  EXPECT_EQ(resumed->texts(1).back().rfind(R"({"transferred":5242880,"total":5242880,"speedBps":)", 0), 0u);
}

TEST(BackupDownload, BoxAnswersThatKeepOrRestartThePart) {
  NEED_TRANSFER_SIM();
  const auto backup = sim->control({{"op", "backup"}, {"name", "r.tar"}, {"size", 2 * MIB}, {"seed", 5}});
  Folder dir(*sim, "answers");
  const fs::path part = dir.path / "r.tar.part";
  // Replaces the partial file with n filler bytes, which sets the offset the next download resumes
  // from without an interrupted run first.
  const auto seed_part = [&](std::size_t n) { std::ofstream(part, std::ios::binary) << std::string(n, 'z'); };
  const auto part_bytes = [&] {
    std::ifstream in(part, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto run = [&](const std::string& id) {
    return sim->call("backup_download", download_args(*sim, "r.tar", dir.path, id));
  };

  seed_part(2 * MIB);  // complete already: the box answers 416
  // With 2097152 bytes on disk the next one wanted lies just past the package's last byte,
  // 2097151, so no range can be served. The error leaves the partial file at its full size.
  EXPECT_EQ(run("t-416"), "error 盒子返回 HTTP 416");
  EXPECT_EQ(fs::file_size(part), 2 * MIB);

  seed_part(1000);
  // The box now answers with a range that starts elsewhere. Appending it would spoil the package,
  // so the run has to fail with the partial file unchanged and no finished file in place.
  fault(*sim, {{"wrongStart", true}});
  const std::string before = part_bytes();
  const std::string wrong = run("t-wrong");
  EXPECT_EQ(wrong.rfind("error 盒子续传的字节范围不对", 0), 0u) << wrong;
  EXPECT_EQ(part_bytes(), before);
  EXPECT_FALSE(fs::exists(dir.path / "r.tar"));

  fault(*sim, nullptr);
  EXPECT_EQ(sim->call("backup_download", download_args(*sim, "nope", dir.path, "t-unknown")), "error 备份不存在: nope");
  EXPECT_EQ(part_bytes(), before);
  // A refusal is read up to 64 KiB: a longer one is its own text cut there.
  const fs::path words = sim->scratch / "refusal.txt";
  std::ofstream(words, std::ios::binary) << std::string(MIB, 'w');
  sim->control({{"op", "backup"}, {"name", "refused.tar"}, {"file", words.string()}});
  // Served as application/json, the package counts as a refusal and not as file content. Its text
  // is not valid JSON, so the raw text becomes the error, and no .part is made.
  fault(*sim, {{"contentType", "application/json"}});
  EXPECT_EQ(sim->call("backup_download", download_args(*sim, "refused.tar", dir.path, "t-long")),
            "error " + std::string(64 * 1024, 'w'));
  EXPECT_FALSE(fs::exists(dir.path / "refused.tar.part"));

  fault(*sim, {{"ignoreRange", true}});  // 200 to a Range request: start over
  json reply = ok_json(run("t-200"));
  EXPECT_EQ(reply["resumed"], false);
  EXPECT_EQ(reply["bytes"], 2 * MIB);
  // The 1000 filler bytes were still in the .part before this run; the matching checksum shows
  // that they were dropped and not kept in front of the new data.
  EXPECT_EQ(test::sha256_file(dir.path / "r.tar"), backup["sha256"]);

  fault(*sim, {{"noLength", true}});  // no length and no Content-Range: whatever arrives
  auto channels = std::make_shared<test::ChannelLog>();
  reply = ok_json(sim->call("backup_download", download_args(*sim, "r.tar", dir.path, "t-nolen"), channels));
  EXPECT_EQ(reply["path"], (dir.path / "r (1).tar").string());
  // Without an announced length, the last message gives the bytes that arrived as the total.
  EXPECT_EQ(channels->messages(1).back()["total"], 2 * MIB);

  fault(*sim, {{"chunkedShort", MIB}});  // a chunked body cut off
  // Both r.tar and r (1).tar exist by now, so this run writes to r (2).tar.part, where the 1 MiB
  // received before the cut stays.
  const std::string cut = run("t-chunked");
  EXPECT_EQ(cut.rfind("error 下载中断: ", 0), 0u) << cut;
  EXPECT_EQ(fs::file_size(dir.path / "r (2).tar.part"), MIB);
  fault(*sim, nullptr);
}

TEST(BackupDownload, CancelKeepsThePartAndTheId) {
  NEED_TRANSFER_SIM();
  sim->control({{"op", "backup"}, {"name", "c.tar"}, {"size", 4 * MIB}});
  Folder dir(*sim, "cancel");
  // The box sends 1 MiB and then falls silent, which holds the first download open for the steps
  // below.
  fault(*sim, {{"stallAfter", MIB}});
  auto channels = std::make_shared<test::ChannelLog>();
  auto pending = sim->start("backup_download", download_args(*sim, "c.tar", dir.path, "t-stall"), channels);
  // The first progress message shows that the download is under way. Without this wait the second
  // call could get to the partial file first.
  ASSERT_TRUE(channels->wait_count(1, 1, std::chrono::seconds(20)));
  // A second download into the same partial file while the first still writes it is refused.
  EXPECT_EQ(sim->call("backup_download", download_args(*sim, "c.tar", dir.path, "t-second")),
            "error 同一个 .part 正在下载，已拒绝重复下载");
  EXPECT_EQ(sim->call("backup_cancel_transfer", {{"transferId", "t-stall"}}), "ok null");
  EXPECT_EQ(pending->wait(std::chrono::seconds(20)), "error 已取消");
  EXPECT_EQ(fs::file_size(dir.path / "c.tar.part"), MIB);
  fault(*sim, nullptr);
  // The id stays cancelled until cleared.
  EXPECT_EQ(sim->call("backup_download", download_args(*sim, "c.tar", dir.path, "t-stall")), "error 已取消");
  EXPECT_EQ(sim->call("backup_clear_transfer", {{"transferId", "t-stall"}}), "ok null");
  // Once cleared, the same id works again, and the run continues from the 1 MiB kept by the
  // cancelled one.
  EXPECT_EQ(ok_json(sim->call("backup_download", download_args(*sim, "c.tar", dir.path, "t-stall")))["resumed"], true);
}

TEST(BackupDownload, AQuietBoxEndsTheExchangeAfterTheIdleLimit) {
  NEED_TRANSFER_SIM();
  sim->control({{"op", "backup"}, {"name", "q.tar"}, {"size", 2 * MIB}});
  fault(*sim, {{"stallAfter", 1000}});
  http::Request req;
  req.url = sim->base + "/backup/download?name=q.tar";
  req.idle_timeout = std::chrono::seconds(2);
  // Shared with the coroutine, because the assertion on wait_for can leave this function while the
  // coroutine still runs and has yet to set the value.
  auto done = std::make_shared<std::promise<std::string>>();
  Runtime::global().spawn([done, req]() mutable -> boost::asio::awaitable<void> {
    auto started = http::shared_http_client().start(std::move(req));
    if (!started) {
      done->set_value("start " + started.error());
      co_return;
    }
    std::unique_ptr<http::Exchange> x = std::move(*started);
    for (;;) {
      auto chunk = co_await x->read();
      if (!chunk) {
        done->set_value(chunk.error());
        co_return;
      }
      // An empty chunk marks the normal end of the body, which would show up as "ended" and fail
      // the comparison below.
      if (chunk->empty()) break;
    }
    done->set_value("ended");
  });
  auto answer = done->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // This is libcurl's message for a transfer below its low-speed limit. Only the start is
  // compared, since the rest holds figures.
  EXPECT_EQ(answer.get().rfind("Operation too slow", 0), 0u);
  fault(*sim, nullptr);
}

TEST(BackupDownload, RefusalsBeforeAnyRequest) {
  NEED_TRANSFER_SIM();
  Folder dir(*sim, "refusals");
  const auto run = [&](const std::string& host, const std::string& name, const std::string& d) {
    return sim->call("backup_download", {{"host", host}, {"name", name}, {"destDir", d}, {"transferId", "t-r"},
                                         {"onProgress", test::channel_ref(1)}});
  };
  // The folder "missing" is never created: a download refuses an absent target folder and does not
  // make it.
  EXPECT_EQ(run(sim->base, "a", (dir.path / "missing").string()), "error 保存目录无效");
  EXPECT_EQ(run(sim->base, " ", dir.path.string()), "error 备份包名不能为空");
  EXPECT_EQ(run(sim->base, "../a", dir.path.string()), "error 备份包名不能包含路径分隔符: ../a");
  EXPECT_EQ(run("not a url", "a", dir.path.string()).rfind("error 宿主机地址不合法: ", 0), 0u);
  // The address is well formed, so it passes the checks above and fails only at the connection, as
  // nothing is expected to listen on port 1.
  EXPECT_EQ(run("http://127.0.0.1:1", "a", dir.path.string()).rfind("error 下载请求失败: ", 0), 0u);
  EXPECT_EQ(sim->call("backup_download", {{"host", sim->base}}).rfind("error ", 0), 0u);
}

}  // namespace
}  // namespace vornale
