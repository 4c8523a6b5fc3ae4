// 128 keys to 128 instances through a stand-in adb (stand_in_adb.cpp) that answers in 100 ms, 64 of the
// instances hanging: the healthy instances' highest `ms` (each instance answers on its own) and the exit
// restore's time for all 128 (capped at 10 s). Run by hand: build/bench/ime/bench_ime_fan_out
#include "ime/ime_input.hpp"
#include "ime/ime_release.hpp"
#include "ime/keyboard_sessions.hpp"
#include "support/runtime.hpp"

#include "common/fake_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

extern char** environ;

namespace {

using namespace vornale;
namespace fs = std::filesystem;

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::promise<T>* done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done->set_value();
  } else {
    done->set_value(co_await std::move(task));
  }
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(Runtime::global().executor(), fulfil(std::move(task), &done), boost::asio::detached);
  return result.get();
}

// The same 128 calls started by 128 plain threads (posix_spawn, then waitpid), no console: what starting the
// stand-in costs on this machine at this moment, to read the console's figure against.
std::int64_t plain_spawn_healthy_max(const fs::path& adb) {
  std::vector<pid_t> pids(128, -1);
  std::vector<std::int64_t> took(64, 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 128; ++i) {
    threads.emplace_back([&, i] {
      std::string prog = adb.string(), s = "-s", dev = "127.0.0.1:" + std::to_string(41000 + i), sh = "shell",
                  cmd = "am broadcast";
      char* argv[] = {prog.data(), s.data(), dev.data(), sh.data(), cmd.data(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      if (::posix_spawn(&pids[i], prog.c_str(), &fa, &attr, argv, environ) != 0) pids[i] = -1;
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      if (i >= 64 || pids[i] < 0) return;
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (int i = 0; i < 64; ++i) threads[i].join();
  for (int i = 64; i < 128; ++i) threads[i].join();
  for (int i = 64; i < 128; ++i) {
    if (pids[i] <= 0) continue;
    ::kill(-pids[i], SIGKILL);
    ::waitpid(pids[i], nullptr, 0);
  }
  return *std::max_element(took.begin(), took.end());
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench_ime_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A copy in the run's own folder: the stand-in keeps each instance's input method beside itself.
  const fs::path adb = dir / "adb";
  fs::copy_file(STAND_IN_ADB, adb);
  ::setenv("ADB", adb.c_str(), 1);

  std::printf("plain: 128 threads start the stand-in, highest healthy ms %lld\n",
              static_cast<long long>(plain_spawn_healthy_max(adb)));
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("ime-")) fs::remove(e.path());
  }

  test::FakeApp app(dir / "data");
  auto sessions = std::make_shared<ImeSessions>();
  app.states().manage(sessions);
  (void)open_ime_session(*sessions, "w/s", "w");
  std::vector<std::string> devices;
  for (int i = 0; i < 128; ++i) {
    devices.push_back("127.0.0.1:" + std::to_string(41000 + i));
    ime_device_lock(*sessions, devices.back())->bound.insert("w/s");
  }

  // The console's start-up runs a first recovery pass, which starts the keyboard workers: the keys then find them
  // waiting, as they would in the console.
  run(ime_recovery_pass(app));

  ImeInput key = ImeKey{66, 0, 0};
  auto reply = run(ime_fan_out(app, *sessions, "w", "s", devices, key));
  if (!reply) {
    std::printf("fan-out failed: %s\n", reply.error().c_str());
    return 1;
  }
  std::int64_t healthy_max = 0;
  std::size_t healthy = 0;
  for (const auto& r : (*reply)["results"]) {
    if (r["ok"] == true) {
      ++healthy;
      healthy_max = std::max<std::int64_t>(healthy_max, r["ms"].get<std::int64_t>());
    }
  }
  std::printf("keys: %zu healthy of %zu, highest healthy ms %lld, reply ms %lld\n", healthy,
              (*reply)["results"].size(), static_cast<long long>(healthy_max),
              static_cast<long long>((*reply)["ms"].get<std::int64_t>()));

  const auto started = std::chrono::steady_clock::now();
  run(exit_restore_task(app, 0));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("exit restore of 128 instances (64 hanging): %lld ms\n", static_cast<long long>(took.count()));
  std::fflush(stdout);
  std::error_code ignored;  // a hanging stand-in may still write into it
  fs::remove_all(dir, ignored);
  std::_Exit(0);  // hanging adb children and their workers are left to the process end, as at a real exit
}
