// 128 keys to 128 instances through a stand-in adb that answers in 100 ms, 64 of the instances hanging: the
// healthy instances' highest `ms` (each instance answers on its own) and the exit restore's time for all 128
// (capped at 10 s). Run by hand: build/bench/ime/bench_ime_fan_out
#include "ime/ime_input.hpp"
#include "ime/ime_release.hpp"
#include "ime/keyboard_sessions.hpp"
#include "support/runtime.hpp"

#include "common/fake_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

namespace {

using namespace vornale;
namespace fs = std::filesystem;

// Ports 41064 and up hang; the others answer after 100 ms and keep their default input method in a file.
// Only shell built-ins besides the one `sleep`: starting a program costs tens of milliseconds of CPU on these
// machines, and with `dirname` and `cat` in every call the stand-in's own helpers (three programs per call,
// 128 calls at once) were what the healthy instances waited for, not the console.
constexpr const char* FAKE_ADB = R"(#!/bin/sh
dir=${0%/*}
port=${2##*:}
[ "$port" -ge 41064 ] && exec sleep 30
sleep 0.1
state="$dir/ime-$port"
[ -f "$state" ] || echo com.vornale.adbime/.AdbImeService > "$state"
case "$*" in
  *"am broadcast"*) echo 'Broadcast completed: result=-1, data="OK key 66"' ;;
  *"settings get secure default_input_method"*) read -r current < "$state"; echo "$current" ;;
  *"ime list -a -s"*) echo com.android.inputmethod.latin/.LatinIME ;;
  *"ime set"*) echo com.android.inputmethod.latin/.LatinIME > "$state" ;;
esac
exit 0
)";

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

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench_ime_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path adb = dir / "adb";
  std::ofstream(adb) << FAKE_ADB;
  ::chmod(adb.c_str(), 0755);
  ::setenv("ADB", adb.c_str(), 1);

  test::FakeApp app(dir / "data");
  auto sessions = std::make_shared<ImeSessions>();
  app.states().manage(sessions);
  (void)open_ime_session(*sessions, "w/s", "w");
  std::vector<std::string> devices;
  for (int i = 0; i < 128; ++i) {
    devices.push_back("127.0.0.1:" + std::to_string(41000 + i));
    ime_device_lock(*sessions, devices.back())->bound.insert("w/s");
  }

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
