// The fan-out bench's adb: `adb -s 127.0.0.1:PORT …` answers after 100 ms, or hangs for 30 s when PORT is
// 41064 or above. Each answering instance keeps its default input method in "ime-PORT" beside this program.
//
// A small static program rather than a shell script: on these machines starting a program costs tens of
// milliseconds of CPU, and a script paid it twice per call (the shell, then `sleep`) plus the shell's own
// start-up, so 128 calls at once measured the stand-in's start-up rather than the console waiting on it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr int FIRST_HANGING_PORT = 41064;
constexpr std::string_view OWN_IME = "com.vornale.adbime/.AdbImeService";
constexpr std::string_view OTHER_IME = "com.android.inputmethod.latin/.LatinIME";

void pause_for(long seconds, long nanoseconds) {
  timespec left{seconds, nanoseconds};
  while (::nanosleep(&left, &left) != 0) {
  }
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

void write_state(const std::string& path, std::string_view ime) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line(ime);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string read_state(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view self = argv[0];
  const std::string dir(self.substr(0, self.rfind('/') == std::string_view::npos ? 0 : self.rfind('/')));
  const std::string_view device = argc > 2 ? argv[2] : "";
  const auto colon = device.rfind(':');
  const std::string port(colon == std::string_view::npos ? std::string_view{} : device.substr(colon + 1));
  if (std::atoi(port.c_str()) >= FIRST_HANGING_PORT) {
    pause_for(30, 0);
    return 0;
  }
  pause_for(0, 100'000'000);

  const std::string state = (dir.empty() ? std::string(".") : dir) + "/ime-" + port;
  if (::access(state.c_str(), F_OK) != 0) write_state(state, OWN_IME);
  std::string call;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) call += ' ';
    call += argv[i];
  }
  // First match wins, in this order.
  if (call.find("am broadcast") != std::string::npos) {
    print_line(R"(Broadcast completed: result=-1, data="OK key 66")");
  } else if (call.find("settings get secure default_input_method") != std::string::npos) {
    print_line(read_state(state));
  } else if (call.find("ime list -a -s") != std::string::npos) {
    print_line(OTHER_IME);
  } else if (call.find("ime set") != std::string::npos) {
    write_state(state, OTHER_IME);
  }
  return 0;
}
