// Unpacking and swapping in an update package, and the restart into the installed program, in temporary
// folders (a stand-in program that records its arguments).
#include "commands/updater/package_install.hpp"
#include "support/self_install.hpp"
#include "updater/updater_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vornale {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself and not on its target. The mask 07777 keeps the set-id and sticky
// bits, so a leftover set-user-id bit would show as 04755 and fail against 0755.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PackageUnpack, KeepsModesAndRefusesEscapes) {
  test::ScratchDir dir;
  const fs::path zip = dir.path / "p.zip";
  // The third value is the Unix mode stored with the entry. The program's 0104755 is a regular
  // file with the set-user-id bit, which the unpacked file must not have.
  test::write_zip(zip, {{"resources/", "", 040755},
                        {"resources/a.txt", "A", 0100644},
                        {"vornale-console", "#!/bin/sh\n", 0104755},
                        {INSTALL_MARKER, "", 0100644}});
  ASSERT_TRUE(unpack_package(zip, dir.path / "out"));
  EXPECT_EQ(test::read_file(dir.path / "out/resources/a.txt"), "A");
  EXPECT_EQ(mode_of(dir.path / "out/vornale-console"), 0755u);  // no set-id bit
  EXPECT_EQ(mode_of(dir.path / "out/resources/a.txt"), 0644u);

  struct Case {
    std::vector<test::ZipEntry> entries;
    const char* why;
  };
  // Every row but the last has the install marker, so only the rule named in `why` can refuse it.
  // In the modes, 0120000 is the type of a symbolic link and 010000 that of a named pipe.
  const Case refused[] = {
      {{{"../evil", "x"}, {INSTALL_MARKER, ""}}, "unsafe entry name"},
      {{{"/abs", "x"}, {INSTALL_MARKER, ""}}, "unsafe entry name"},
      {{{"a/../../b", "x"}, {INSTALL_MARKER, ""}}, "unsafe entry name"},
      {{{"link", "/etc/passwd", 0120777}, {INSTALL_MARKER, ""}}, "link"},
      {{{"fifo", "", 010644}, {INSTALL_MARKER, ""}}, "special file"},
      {{{"program", "x"}}, "no install marker"},
  };
  int n = 0;
  for (const auto& c : refused) {
    const fs::path z = dir.path / ("bad" + std::to_string(n) + ".zip");
    test::write_zip(z, c.entries);
    // Each package gets its own output folder, and n++ here moves both names on for the next
    // round.
    auto r = unpack_package(z, dir.path / ("bad" + std::to_string(n++)));
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / "evil"));
  test::write_file(dir.path / "junk.zip", "not a zip");
  EXPECT_FALSE(unpack_package(dir.path / "junk.zip", dir.path / "junk"));
}

// Without the marker file a folder is refused even though it exists and is writable, which keeps
// the updater from replacing a folder it did not install.
TEST(PackageInstallFolder, OnlyMarkedWritableFoldersAreReplaced) {
  test::ScratchDir dir;
  const fs::path install = dir.path / "app";
  fs::create_directories(install);
  auto unmarked = check_install_folder(install);
  ASSERT_FALSE(unmarked);
  EXPECT_EQ(unmarked.error(), "当前程序不在可替换的安装目录中（" + install.string() + "）");
  test::write_file(install / INSTALL_MARKER, "");
  EXPECT_TRUE(check_install_folder(install));

  auto staging = make_staging_folder(install);
  ASSERT_TRUE(staging) << staging.error();
  // Staging sits beside the install folder and not in the system's temporary folder, so the later
  // swap can be a rename within one file system. Mode 0700 keeps other users out of it.
  EXPECT_EQ(staging->parent_path(), dir.path);
  EXPECT_EQ(mode_of(*staging), 0700u);
}

// One earlier version is kept. The stale app.previous is dropped whole and not merged with the
// folder that takes its place, the new folder is moved rather than copied, and the swap notes that
// an update was installed.
TEST(PackageInstallFolder, SwapKeepsThePreviousFolder) {
  test::ScratchDir dir;
  const fs::path install = dir.path / "app";
  test::write_file(install / "vornale-console", "old", 0755);
  test::write_file(install / INSTALL_MARKER, "");
  test::write_file(dir.path / "app.previous/stale", "older");
  test::write_file(dir.path / "new/vornale-console", "new", 0755);
  test::write_file(dir.path / "new" / INSTALL_MARKER, "");
  ASSERT_TRUE(swap_in_package(dir.path / "new", install));
  EXPECT_EQ(test::read_file(install / "vornale-console"), "new");
  EXPECT_EQ(test::read_file(dir.path / "app.previous/vornale-console"), "old");
  EXPECT_FALSE(fs::exists(dir.path / "app.previous/stale"));
  EXPECT_FALSE(fs::exists(dir.path / "new"));
  EXPECT_TRUE(update_installed());
}

// In a child process: record the program's location, then restart into it.
int restart_in_child(const fs::path& program, const std::vector<std::string>& argv) {
  // A successful restart replaces the running process, so it has to happen in a child or the test
  // program itself would be gone. The location recorded in the child does not reach the parent
  // either.
  const pid_t pid = ::fork();
  if (pid == 0) {
    record_install_location(program);
    // Comes back only when no program could be started. The child then leaves with 99, a code the
    // scripts in these tests don't return.
    restart_installed_program(argv);
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SelfRestart, RunsTheProgramAtTheInstallPathWithTheArguments) {
  test::ScratchDir dir;
  const fs::path program = dir.path / "app/vornale-console";
  const fs::path record = dir.path / "argv.txt";
  // The script writes down its own path and its arguments, so the record shows which file ran.
  test::write_file(program, "#!/bin/sh\necho \"$0 $*\" > '" + record.string() + "'\n", 0755);
  EXPECT_EQ(restart_in_child(program, {"vornale-console", "--automation", "x y"}), 0);
  // The path is the recorded install location, not the bare argv[0] that was passed in.
  EXPECT_EQ(test::read_file(record), program.string() + " --automation x y\n");
}

TEST(SelfRestart, AFailedStartAfterAnInstallGoesBackToThePreviousFolder) {
  test::ScratchDir dir;
  const fs::path install = dir.path / "app";
  const fs::path record = dir.path / "argv.txt";
  // The file is executable but has neither a "#!" line nor a binary header, so the system refuses
  // to run it and the start itself fails.
  test::write_file(install / "vornale-console", "not a program", 0755);  // the broken new version
  test::write_file(dir.path / "app.previous/vornale-console", "#!/bin/sh\necho previous \"$*\" > '" + record.string() + "'\n", 0755);
  // The way back is tied to this note of an installed update. Fork copies it, so it must be set
  // before the child is made.
  note_update_installed();  // inherited by the child
  EXPECT_EQ(restart_in_child(install / "vornale-console", {"vornale-console", "--flag"}), 0);
  EXPECT_EQ(test::read_file(record), "previous --flag\n");
  // The folders have changed places: the working version is back at the install path, and the
  // broken one now lies in app.previous.
  EXPECT_EQ(test::read_file(dir.path / "app.previous/vornale-console"), "not a program");
}

}  // namespace
}  // namespace vornale
