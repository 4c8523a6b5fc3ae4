// The loopback upload endpoint: what it reads from the request line, whom it serves, and the multipart request
// an instance gets from it, against a one-shot loopback peer standing in for the instance's /upload.
#include "commands/http_proxy/upload_ask.hpp"
#include "commands/http_proxy/upload_endpoint.hpp"
#include "common/trickling_peer.hpp"
#include "http/http_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <chrono>
#include <thread>

namespace vornale {
namespace {

// The staging file goes when the request's work ends, which may be just after the answer reached the page.
bool emptied(const std::filesystem::path& dir) {
  for (int i = 0; i < 200 && !std::filesystem::is_empty(dir); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::is_empty(dir);
}

namespace fs = std::filesystem;
using nlohmann::json;

TEST(UploadAsk, ReadsTheInstanceAndTheFileAndRefusesTheRest) {
  auto ask = read_upload_ask("/instance-upload?host=127.0.0.9&port=9082&name=a%20b%26%E4%B8%AD.txt&type=text%2Fplain&timeoutMs=999999");
  ASSERT_TRUE(ask.ok()) << ask.error();
  EXPECT_EQ(ask->file_name, "a b&\xE4\xB8\xAD.txt");
  EXPECT_EQ(ask->content_type, "text/plain");
  EXPECT_EQ(ask->timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(upload_url(*ask), "http://127.0.0.9:9082/upload");
  ask = read_upload_ask("/instance-upload?host=box.lan&port=1&name=x");
  ASSERT_TRUE(ask.ok()) << ask.error();
  EXPECT_EQ(ask->content_type, "application/octet-stream");
  EXPECT_EQ(ask->timeout, std::chrono::milliseconds(15000));

  const std::pair<const char*, const char*> refused[] = {
      {"/other?host=h&port=1&name=x", "upload: unknown path"},
      {"/instance-upload?port=1&name=x", "upload: bad host"},
      {"/instance-upload?host=evil.com%2Fx%3F&port=1&name=x", "upload: bad host"},
      {"/instance-upload?host=a%40b&port=1&name=x", "upload: bad host"},
      {"/instance-upload?host=h%3A1&port=1&name=x", "upload: bad host"},
      {"/instance-upload?host=h&port=0&name=x", "upload: bad port"},
      {"/instance-upload?host=h&port=70000&name=x", "upload: bad port"},
      {"/instance-upload?host=h&port=1x&name=x", "upload: bad port"},
      {"/instance-upload?host=h&port=1&name=", "upload: bad file name"},
      {"/instance-upload?host=h&port=1&name=a%0D%0Ab", "upload: bad file name"},
      {"/instance-upload?host=h&port=1&name=x&type=image", "invalid content-type: invalid media type: missing '/'"},
      {"/instance-upload?host=h&port=1&name=x&url=http://x", "upload: unknown parameter url"},
      {"/instance-upload?host=h&host=g&port=1&name=x", "upload: repeated parameter host"},
      {"/instance-upload?host=h&port=1&name=x&timeoutMs=-1", "upload: bad timeoutMs"},
  };
  for (const auto& [target, text] : refused) {
    SCOPED_TRACE(target);
    auto r = read_upload_ask(target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

TEST(UploadAsk, OnlyTheApplicationsOriginAndThisRunsToken) {
  EXPECT_TRUE(upload_origin_allowed("vornale://localhost"));
  for (const char* o : {"", "null", "http://127.0.0.1:1420", "vornale://localhost.evil", "http://localhost"})
    EXPECT_FALSE(upload_origin_allowed(o)) << o;
  EXPECT_TRUE(upload_token_matches("abc", "abc"));
  EXPECT_FALSE(upload_token_matches("abd", "abc"));
  EXPECT_FALSE(upload_token_matches("ab", "abc"));
  EXPECT_FALSE(upload_token_matches("", "abc"));
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::string read_until_closed(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One request to the endpoint; the whole answer as text.
std::string ask_endpoint(const std::string& base, const std::string& request) {
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t w = ::write(fd, request.data() + done, request.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

// The one request a stand-in instance receives, answered with a fixed reply.
std::future<std::string> instance_once(int listener) {
  return std::async(std::launch::async, [listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::string got;
    char buf[65536];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        want = end + 4 + (at < end ? std::stoull(got.substr(at + 16)) : 0);
      }
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
                              "Connection: close\r\n\r\n{\"code\":200,\"msg\":\"saved!\"}";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
    return got;
  });
}

std::string post(const std::string& target, const std::string& origin, const std::string& token, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\nX-Upload-Token: " + token +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

json body_json(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
}

// The endpoint is one per run, staging where its first user said: every test names the same folder.
fs::path staging_dir() { return fs::temp_directory_path() / ("upload-endpoint-test-" + std::to_string(::getpid())); }

TEST(UploadEndpoint, StreamsTheFileToTheInstanceAsItsMultipartAndLeavesNothingStaged) {
  const fs::path staging = staging_dir();
  auto ep = upload_endpoint(staging);
  ASSERT_TRUE(ep.ok()) << ep.error();
  EXPECT_EQ(ep->base.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(ep->token.size(), 64u);
  EXPECT_EQ(upload_endpoint("/elsewhere")->token, ep->token);  // one endpoint per run
  const std::string origin = "vornale://localhost";

  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  ASSERT_GE(listener, 0);
  const std::string target = "/instance-upload?host=127.0.0.1&port=" + std::to_string(port) + "&name=a%20%22b%22.txt&type=text%2Fplain";

  // The preflight of the application's page, and refusals that reach no instance.
  std::string pre = ask_endpoint(ep->base, "OPTIONS " + target + " HTTP/1.1\r\nHost: x\r\nOrigin: " + origin +
                                           "\r\nAccess-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(pre.rfind("HTTP/1.1 204", 0), 0u) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Origin: vornale://localhost\r\n"), std::string::npos) << pre;
  EXPECT_NE(pre.find("X-Upload-Token"), std::string::npos) << pre;
  std::string r = ask_endpoint(ep->base, post(target, "null", ep->token, "x"));
  EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
  EXPECT_EQ(r.find("Access-Control-Allow-Origin"), std::string::npos) << r;
  r = ask_endpoint(ep->base, post(target, origin, std::string(64, '0'), "x"));
  EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
  EXPECT_EQ(body_json(r)["error"], "token refused");
  r = ask_endpoint(ep->base, post("/instance-upload?host=127.0.0.1&port=1&name=x&path=/etc", origin, ep->token, "x"));
  EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r;
  r = ask_endpoint(ep->base, "POST " + target + " HTTP/1.1\r\nOrigin: " + origin + "\r\nX-Upload-Token: " + ep->token +
                             "\r\nContent-Length: 536870913\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
  EXPECT_EQ(body_json(r)["error"], "文件过大（暂存上限 512MB），请改用云盘推送");

  // Three MiB of every byte value: the instance gets them exactly, in part "file" under the File's name.
  std::string bytes(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : bytes) c = static_cast<char>(rng());
  auto seen = instance_once(listener);
  r = ask_endpoint(ep->base, post(target, origin, ep->token, bytes));
  const std::string got = seen.get();
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r.substr(0, 300);
  EXPECT_NE(r.find("Access-Control-Allow-Origin: vornale://localhost\r\n"), std::string::npos);
  EXPECT_EQ(body_json(r), (json{{"status", 200}, {"contentType", "application/json"}, {"text", R"({"code":200,"msg":"saved!"})"}}));
  EXPECT_EQ(got.rfind("POST /upload HTTP/1.1\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find("Content-Disposition: form-data; name=\"file\"; filename=\"a %22b%22.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n" + bytes + "\r\n--"),
            std::string::npos)
      << got.substr(0, 600);
  EXPECT_TRUE(emptied(staging));

  // An instance that is gone: the client's text, and again nothing left behind.
  ::close(listener);
  r = ask_endpoint(ep->base, post(target, origin, ep->token, "abc"));
  EXPECT_EQ(r.rfind("HTTP/1.1 502", 0), 0u) << r;
  EXPECT_EQ(body_json(r)["error"].get<std::string>().rfind("request failed: ", 0), 0u) << r;
  EXPECT_TRUE(emptied(staging));

  // A staging folder others may enter could have a staged file swapped before it is sent: nothing is written.
  fs::permissions(staging, fs::perms::all);
  r = ask_endpoint(ep->base, post(target, origin, ep->token, "abc"));
  EXPECT_EQ(r.rfind("HTTP/1.1 500", 0), 0u) << r;
  EXPECT_EQ(body_json(r)["error"], "创建暂存目录失败: " + staging.string() + " 的权限 0777 允许其他用户访问") << r;
  EXPECT_TRUE(fs::is_empty(staging));
  std::error_code ec;
  fs::remove_all(staging, ec);
}

// An instance whose answer runs on and on is read up to the reply limit and then hung up on: the page gets a
// short answer, never the whole body run through the console.
TEST(UploadEndpoint, AnAnswerPastTheReplyLimitIsCutThereAndTheInstanceHungUpOn) {
  auto ep = upload_endpoint(staging_dir());
  ASSERT_TRUE(ep.ok()) << ep.error();
  const std::string origin = "vornale://localhost";
  const std::size_t limit = http::REPLY_BODY_LIMIT;
  struct Case {
    int status;
    const char* answered;  // the endpoint's status line
  };
  for (const Case c : {Case{200, "HTTP/1.1 502"}, Case{500, "HTTP/1.1 200"}}) {
    SCOPED_TRACE(c.status);
    test::TricklingPeer instance(c.status, "text/plain", limit + 4096);
    ASSERT_NE(instance.port(), 0);
    const std::string target =
        "/instance-upload?host=127.0.0.1&port=" + std::to_string(instance.port()) + "&name=a.txt&timeoutMs=120000";
    const std::string r = ask_endpoint(ep->base, post(target, origin, ep->token, "abc"));
    const test::TrickleOutcome seen = instance.outcome();
    EXPECT_TRUE(seen.hung_up) << "the instance sent all " << seen.sent << " bytes";
    EXPECT_EQ(r.rfind(c.answered, 0), 0u) << r.substr(0, 300);
    const json answer = body_json(r);
    const std::string cut = instance.body().substr(0, limit);
    if (c.status == 200) {
      // An accepting status with an endless answer is no success; its start is the instance's error.
      EXPECT_EQ(answer, (json{{"error", "设备返回错误: " + cut}}));
    } else {
      // A refusal keeps its own number for the page, its text cut at the limit.
      EXPECT_EQ(answer, (json{{"status", 500}, {"contentType", "text/plain"}, {"text", cut}}));
    }
  }
  EXPECT_TRUE(emptied(staging_dir()));
  std::error_code ec;
  fs::remove_all(staging_dir(), ec);
}

}  // namespace
}  // namespace vornale
