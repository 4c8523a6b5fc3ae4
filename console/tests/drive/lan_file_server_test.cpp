// The LAN file server through serve_local_file and stop_serving_local_file, with Debian's curl and raw clients.
#include "commands/cloud_drive/lan_address.hpp"
#include "commands/cloud_drive/lan_file_server.hpp"
#include "drive_fixture.hpp"
#include "lan_peer.hpp"
#include "setup/states/served_file_registry.hpp"

#include <unistd.h>

#include <thread>

namespace vornale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Commands run through the dispatcher while raw sockets talk to the server they start. The test
// keeps its own pointer to the registry the app uses, so it can break or inspect it.
class LanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.states().manage(registry_);
    // The ports are held until here so that nothing else takes them; they must be free before the
    // server binds one.
    ports_.release();
    lan_server_configure(LanServerConfig{"127.0.0.1", ports_.first, ports_.last});
  }

  std::string call(const std::string& command, const Json& args) { return test::dispatch_call(dispatcher_, &app_, command, args); }
  // The arguments are padded with blanks and a tab, so each use also checks that the command trims
  // them. A failed call gives an empty object, and the test goes on.
  Json serve(const fs::path& file, const std::string& name) {
    const std::string answer =
        call("serve_local_file", {{"absPath", " " + file.string() + "\t"}, {"serveName", " " + name + " "}, {"hostIp", " 127.0.0.1 "}});
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return answer.rfind("ok ", 0) == 0 ? Json::parse(answer.substr(3)) : Json::object();
  }
  void stop(const Json& served) {
    EXPECT_EQ(call("stop_serving_local_file", {{"token", " " + served["token"].get<std::string>() + " "}}), "ok null");
  }
  static std::string path_of(const Json& served) {
    const std::string url = served["url"];
    return url.substr(url.find('/', std::string("http://").size()));
  }
  // "<refused>" means that no connection was made, while an empty string means that the server
  // accepted and closed without a byte. The tests rely on that difference.
  static std::string get(std::uint16_t port, const std::string& request) {
    test::RawClient c(port);
    if (!c.connected()) return "<refused>";
    c.send(request);
    return c.read_all();
  }
  // A sparse file of `size` bytes.
  fs::path big_file(const std::string& name, off_t size) {
    const fs::path p = dir_ / name;
    test::write_file(p, "head");
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  }

  test::PortRun ports_{3};
  Dispatcher dispatcher_{std::vector<CommandRow>(local_files_commands().begin(), local_files_commands().end())};
  test::FakeApp app_;
  test::TempFolder dir_;
  std::shared_ptr<ServedFileRegistry> registry_ = std::make_shared<ServedFileRegistry>();
};

TEST_F(LanFiles, CurlGetsTheFileUnderItsEncodedNameUntilItIsStopped) {
  std::string content;
  // The bytes repeat every 251, which fits no power-of-two buffer size: a 4096-byte block lost or
  // sent twice shifts the pattern by 80 and the comparison fails.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 251);
  test::write_file(dir_ / "pkg.bin", content);
  test::write_file(dir_ / "other.bin", "other");
  const Json a = serve(dir_ / "pkg.bin", "my app #1 包.apk");
  const Json b = serve(dir_ / "other.bin", "other.apk");
  ASSERT_TRUE(a.contains("url") && b.contains("url"));
  EXPECT_EQ(a["port"], ports_.first);
  EXPECT_EQ(b["port"], a["port"]);  // one server for both
  // "srv-" and 32 more characters.
  EXPECT_EQ(a["token"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["token"].get<std::string>().rfind("srv-", 0), 0u);
  const std::string url = a["url"];
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(ports_.first) + "/", 0), 0u) << url;
  EXPECT_TRUE(url.ends_with("/my%20app%20%231%20%E5%8C%85.apk")) << url;
  // The path is a slash, a 32-character id, a slash and the encoded name. In the name a space
  // becomes %20, # becomes %23, and 包 becomes its three UTF-8 bytes.
  EXPECT_EQ(path_of(a).size(), 1 + 32 + 1 + std::string("my%20app%20%231%20%E5%8C%85.apk").size());

  const fs::path out = dir_ / "fetched";
  const std::string headers = test::run_capture("curl -s -D - -o '" + out.string() + "' '" + url + "'");
  EXPECT_EQ(test::read_file(out), content);
  EXPECT_NE(headers.find("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\nContent-Length: 300000\r\n"
                         "Connection: close\r\n"), std::string::npos) << headers;

  const auto port = static_cast<std::uint16_t>(a["port"].get<int>());
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string id_part = path_of(a).substr(0, 34);
  // The file is found under the exact path from its url. The unencoded name, an added query, the
  // bare slash and a target with scheme and host all get the same 404.
  for (const std::string& target : {id_part + "my app #1 包.apk", path_of(a) + "?x=1", std::string("/"),
                                    "http://127.0.0.1:" + std::to_string(port) + path_of(a)}) {
    EXPECT_EQ(get(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), not_found) << target;
  }
  // Closed with no answer: other methods, a head that never ends, one past 8192 bytes, a broken request line.
  EXPECT_EQ(get(port, "HEAD " + path_of(a) + " HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(get(port, "POST " + path_of(a) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "");
  EXPECT_EQ(get(port, "GET\r\n\r\n"), "");
  EXPECT_EQ(get(port, "GET /\xff HTTP/1.1\r\n\r\n"), "");
  // The 8200 filler bytes alone take the head over the limit, whatever the length of the path.
  EXPECT_EQ(get(port, "GET " + path_of(a) + " HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n"), "");
  {
    test::RawClient c(port);
    c.send("GET " + path_of(a) + " HTTP/1.1\r\n");
    // Closing the sending side before the blank line leaves the head unfinished for good, so the
    // server need not wait for more.
    c.shutdown_send();
    EXPECT_EQ(c.read_all(), "");
  }
  // Extra words and spacing in the request line are not looked at.
  const std::string whole = get(port, "GET  " + path_of(b) + "  HTTP/9 extra\r\n\r\n");
  EXPECT_TRUE(whole.ends_with("\r\n\r\nother")) << whole;

  stop(a);
  // The other file is still served, so the listener is up and answers 404 instead of refusing.
  EXPECT_EQ(get(port, "GET " + path_of(a) + " HTTP/1.1\r\n\r\n"), not_found);
  EXPECT_EQ(call("stop_serving_local_file", {{"token", a["token"]}}), "ok null");  // already stopped
  EXPECT_EQ(call("stop_serving_local_file", {{"token", "srv-never"}}), "ok null");
  // This was the last served file, and with it the server goes too.
  stop(b);
  std::this_thread::sleep_for(100ms);  // the listener closes on the server's own executor
  EXPECT_EQ(get(port, "GET " + path_of(b) + " HTTP/1.1\r\n\r\n"), "<refused>");

  // A new server binds the first port of the range again.
  const Json again = serve(dir_ / "other.bin", "again.apk");
  EXPECT_EQ(again["port"], ports_.first);
  stop(again);
}

TEST_F(LanFiles, RefusesWhatCannotBeServed) {
  test::write_file(dir_ / "f.apk", "x");
  const std::string file = (dir_ / "f.apk").string();
  struct Case {
    std::string path, name, host, answer;
  };
  // The expected texts show the trimmed values: the first path is given with blanks around it and
  // reported without them. A directory counts as a missing file.
  const Case cases[] = {
      {" " + (dir_ / "none").string() + " ", "a.apk", "127.0.0.1", "error 文件不存在: " + (dir_ / "none").string()},
      {dir_.path().string(), "a.apk", "127.0.0.1", "error 文件不存在: " + dir_.path().string()},
      {file, "a.apk", " 255.255.255.255 ", "error 探测本机通往 255.255.255.255 的局域网地址失败（设备拉不到文件）"},
      {file, "  ", "127.0.0.1", "error 备份包名不能为空"},
      {file, "a/b.apk", "127.0.0.1", "error 备份包名不能包含路径分隔符: a/b.apk"},
      {file, "..", "127.0.0.1", "error 备份包名不合法: .."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("serve_local_file", {{"absPath", c.path}, {"serveName", c.name}, {"hostIp", c.host}}), c.answer);
  }
  // A number where a string is expected fails while the arguments are read; just the start of the
  // text is compared.
  EXPECT_EQ(call("serve_local_file", {{"absPath", file}, {"serveName", 3}, {"hostIp", "127.0.0.1"}}).rfind(
                "error invalid args `serveName` for command `serve_local_file`", 0), 0u);

  // A broken registry: the file is withdrawn at once and the server stops again.
  registry_->files.mark_broken();
  EXPECT_EQ(call("serve_local_file", {{"absPath", file}, {"serveName", "a.apk"}, {"hostIp", "127.0.0.1"}}),
            "error 下载登记表暂不可用");
  EXPECT_EQ(call("stop_serving_local_file", {{"token", "srv-x"}}), "ok null");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(test::RawClient(ports_.first).connected());

  // The result is this machine's own address on the way to the given host, not the host itself;
  // the broadcast address gives none.
  EXPECT_EQ(lan_address_towards("127.0.0.7"), "127.0.0.1");
  EXPECT_EQ(lan_address_towards("255.255.255.255"), std::nullopt);
}

TEST_F(LanFiles, EveryPortOfTheRangeBusyGivesTheExactText) {
  // These ports stay held for the whole test, so each bind in the configured range fails.
  test::PortRun busy(20);
  ASSERT_NE(busy.first, 0);
  lan_server_configure(LanServerConfig{"127.0.0.1", busy.first, busy.last});
  test::write_file(dir_ / "f.apk", "x");
  EXPECT_EQ(call("serve_local_file", {{"absPath", (dir_ / "f.apk").string()}, {"serveName", "f.apk"}, {"hostIp", "127.0.0.1"}}),
            "error 文件服务端口 " + std::to_string(busy.first) + "-" + std::to_string(busy.last) +
                " 均被占用,无法供设备下载: Address already in use");
  // A server that could not start must leave no file registered.
  EXPECT_TRUE(registry_->files.lock_anyway()->empty());
}

TEST_F(LanFiles, StopCutsDownloadsAndAThirtyThirdClientWaitsForASlot) {
  // 64 MiB is far more than the socket buffers take, so a download is still running after its
  // client has read a few bytes.
  const fs::path big = big_file("big.bin", 64 << 20);
  const Json a = serve(big, "big.apk");
  const auto port = static_cast<std::uint16_t>(a["port"].get<int>());
  const std::string request = "GET " + path_of(a) + " HTTP/1.1\r\n\r\n";

  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (int i = 0; i < 33; ++i) {
    clients.push_back(std::make_unique<test::RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(request);
  }
  int answered = 0;
  // Twelve bytes are just the length of "HTTP/1.1 200", enough to see that the server has taken
  // the client in.
  for (int i = 0; i < 32; ++i) answered += clients[i]->read(12, 5s).starts_with("HTTP/1.1 200");
  EXPECT_EQ(answered, 32);
  EXPECT_EQ(clients[32]->read(12, 500ms), "");  // waits in the listen queue
  clients[0]->close();                            // one download ends: the 33rd is taken in
  EXPECT_EQ(clients[32]->read(12, 5s), "HTTP/1.1 200");

  // A stop cuts every running download short; the closed server refuses new clients.
  stop(a);
  // Client 0 closed its own connection above, so the check starts at 1 and includes the client
  // that waited.
  for (int i = 1; i < 33; ++i) {
    bool closed = false;
    const std::string rest = clients[i]->read_all(5s, &closed);
    EXPECT_TRUE(closed) << i;
    EXPECT_LT(rest.size(), std::size_t{64} << 20) << i;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(test::RawClient(port).connected());
}

TEST_F(LanFiles, AFileCutShortMidDownloadEndsThatDownloadOnly) {
  constexpr std::size_t SIZE = 8 << 20;
  constexpr std::size_t KEPT = 1 << 20;
  std::string content(SIZE, '\0');
  for (std::size_t i = 0; i < SIZE; ++i) content[i] = static_cast<char>(i * 131 / 7);
  test::write_file(dir_ / "big.apk", content);
  test::write_file(dir_ / "other.apk", "other");
  const Json a = serve(dir_ / "big.apk", "big.apk");
  const Json b = serve(dir_ / "other.apk", "other.apk");
  const auto port = static_cast<std::uint16_t>(a["port"].get<int>());

  // A reader with little room: the server is at most a few hundred KiB ahead when the file shrinks.
  test::RawClient slow(port, 16 * 1024);
  slow.send("GET " + path_of(a) + " HTTP/1.1\r\n\r\n");
  std::string reply = slow.read(4096, 10s);
  const std::size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(SIZE) + "\r\n"), std::string::npos);
  // Reads on until exactly KEPT body bytes are in hand. With head_end at 196, the 4096 bytes so
  // far hold 3896 of the body, and 1048576 - 3896 = 1044680 are still asked for.
  reply += slow.read(head_end + 4 + KEPT - reply.size(), 10s);
  ASSERT_EQ(reply.size(), head_end + 4 + KEPT);
  // The file now ends where the client has read to, while the head has already promised all 8 MiB.
  ASSERT_EQ(::truncate((dir_ / "big.apk").c_str(), KEPT), 0);
  bool closed = false;
  reply += slow.read_all(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(reply.size() - head_end - 4, SIZE);  // the short body tells the client
  EXPECT_EQ(reply.compare(head_end + 4, KEPT, content, 0, KEPT), 0);

  // The server, the other file and later requests for the same one go on as before.
  EXPECT_TRUE(get(port, "GET " + path_of(b) + " HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nother"));
  const std::string again = get(port, "GET " + path_of(a) + " HTTP/1.1\r\n\r\n");
  // The length is taken anew for each request, so the shortened file is announced as 1 MiB and
  // arrives whole.
  EXPECT_NE(again.find("Content-Length: " + std::to_string(KEPT) + "\r\n"), std::string::npos);
  EXPECT_TRUE(again.ends_with(content.substr(0, KEPT)));
  stop(a);
  stop(b);
}

TEST_F(LanFiles, FilesAreOpenedPerRequestAndSilentClientsAreDropped) {
  test::write_file(dir_ / "f.apk", "first");
  const Json a = serve(dir_ / "f.apk", "f.apk");
  const auto port = static_cast<std::uint16_t>(a["port"].get<int>());
  const std::string request = "GET " + path_of(a) + " HTTP/1.1\r\n\r\n";
  // The file was registered with five bytes and now has seven; the reply must carry the new length
  // and content.
  test::write_file(dir_ / "f.apk", "second!");
  std::string reply = get(port, request);
  EXPECT_NE(reply.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nsecond!"));
  fs::remove(dir_ / "f.apk");
  EXPECT_EQ(get(port, request), "");  // closed without an answer, not 404

  test::RawClient silent(port);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(silent.read_all(8s, &closed), "");
  EXPECT_TRUE(closed);
  // The lower bound shows that a silent client is given some seconds before the server hangs up;
  // closed is true because that happens within the 8 seconds of the read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  // Withdrawing works although the file itself is gone from the disk.
  stop(a);
}

}  // namespace
}  // namespace vornale
