// qlm_seats_refresh for an account of 20,000 boxes (20 pages of 1,000 from the simulated vendor host over
// HTTPS) and 100 requested ids, next to fetching and parsing the same 20 pages with libcurl and nlohmann alone:
// wall time, CPU time (user + system, all threads; less distorted by a loaded machine than wall time) and peak
// RSS, each side in its own child process, the sides taking turns RUNS times (argument 1, default 5); argument 2
// "console" or "bare" runs only that side (for a profiler). Needs a Secret Service (the sign-in keeps its digest
// there): run by hand as
//   console/tests/secrets/with_keyring.sh build/bench/commands/bench_qlm_seats [runs [console|bare]]
#include "commands/families.hpp"
#include "db/main_db.hpp"
#include "directory/directory_harness.hpp"
#include "sim_harness.hpp"

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BOXES = 20'000;
constexpr int REQUESTED = 100;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string post(CURL* e, const std::string& url, const std::string& body) {
  std::string out;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* o) {
    static_cast<std::string*>(o)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(e);
  return out;
}

int baseline(const std::string& base) {
  CURL* e = curl_easy_init();
  const std::string login = post(e, base + "/api/api.php",
                                 "type=login&data=" + std::string(curl_easy_escape(e, R"({"pwd":"900150983cd24fb0d6963f7d28e17f72","uname":"bench"})", 0)) + "&lang=zh_cn");
  const std::string token = nlohmann::json::parse(login)["data"]["token"];
  const long before = peak_rss_kib();  // the libraries and the sign-in, before the pages
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::size_t boxes = 0;
  for (int page = 1; page <= 20; ++page) {
    const auto reply = nlohmann::json::parse(
        post(e, base + "/pc/ajax.php?c=index&a=get_user_rabbet_list_v2",
             "token=" + token + "&spid=sp-bench&lang=zh_cn&page=" + std::to_string(page) + "&limit=1000"));
    boxes += reply["data"].size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  curl_easy_cleanup(e);
  std::printf("libcurl + nlohmann       %.3f s  CPU %.3f s  peak RSS %ld KiB (%ld before it)  (%zu boxes)\n", s, cpu,
              peak_rss_kib(), before, boxes);
  return 0;
}

int console_side() {
  vornale::test::TempFolder dir;
  auto db = vornale::main_db_open(dir.path());
  if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
  vornale::test::FakeApp app;
  app.states().manage(*db);
  auto family = vornale::qlm_renew_commands();
  const vornale::Dispatcher d(std::vector<vornale::CommandRow>(family.begin(), family.end()));
  const std::string signed_in =
      vornale::test::call_command(d, &app, "qlm_account_login", R"({"uname":"bench","pwd":"abc"})");
  if (signed_in.rfind("ok ", 0) != 0) return std::fprintf(stderr, "sign-in: %s\n", signed_in.c_str()), 1;
  const long before = peak_rss_kib();  // the runtime, the database and the keyring client, before the refresh
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < REQUESTED; ++i) ids.push_back("g" + std::to_string(i * (BOXES / REQUESTED)));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const std::string answer =
      vornale::test::call_command(d, &app, "qlm_seats_refresh", nlohmann::json{{"rabbets", ids}}.dump());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  if (answer.rfind("ok ", 0) != 0) return std::fprintf(stderr, "refresh: %.200s\n", answer.c_str()), 1;
  std::printf("qlm_seats_refresh        %.3f s  CPU %.3f s  peak RSS %ld KiB (%ld before it)  (%zu entries)\n", s,
              cpu, peak_rss_kib(), before, nlohmann::json::parse(answer.substr(3)).size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "console" && only != "bare") return std::fprintf(stderr, "side: console or bare\n"), 2;
  if (!vornale::testing::sim_available()) return std::fprintf(stderr, "the simulator (sim/) is not available\n"), 1;
  vornale::testing::Sim sim;
  const auto vendor = sim.call("POST", "/vendor");
  if (!vendor.contains("httpsBase")) return std::fprintf(stderr, "no vendor host\n"), 1;
  sim.call("POST", "/vendor/account",
           {{"users", {{{"uname", "bench"}, {"password", "abc"}, {"spid", "sp-bench"}, {"stime", 86400}}}},
            {"generateBoxes", BOXES}});
  const std::string base = vendor["httpsBase"];
  ::setenv("VORNALE_VENDOR_BASE", base.c_str(), 1);
  ::setenv("SSL_CERT_FILE", vendor["caFile"].get<std::string>().c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  for (int turn = 0; turn < 2 * runs; ++turn) {
    const int side = turn % 2;
    if ((only == "console" && side != 0) || (only == "bare" && side != 1)) continue;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      const int rc = side == 0 ? console_side() : baseline(base);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(rc);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::printf("aim: the console within 1.3x of the bare fetch\n");
  return 0;
}
