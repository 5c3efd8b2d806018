// Whether a directory can be written, tried for real (as an unprivileged
// user, on read-only and full mounts), and the command line of the system's
// elevation.
#include "platform/Rights.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// The error code of CheckDirectoryWritable(dir) (0: writable) as a forked
// child sees it after `prepare` (run in the child) returned true; -1 when the
// preparation failed.
int CheckInChild(const std::string& dir, const std::function<bool()>& prepare) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!prepare()) _exit(255);
    const platform::Status st = platform::CheckDirectoryWritable(dir);
    _exit(st.Ok() ? 0 : st.Error().Code());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Becomes the unprivileged user "nobody" (65534), in the forked child only.
bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// A mount namespace of the child's own, in which `dir` is mounted as asked.
bool MountInOwnNamespace(const std::function<bool()>& mountIt) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && mountIt();
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

}  // namespace

TEST(CheckDirectoryWritable, TriesACreationAndLeavesNothingBehind) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  struct Case {
    std::string dir;
    int code;
  };
  const Case cases[] = {
      {dir.Path(), 0},
      {dir / "missing", ENOENT},
      {dir / "file", ENOTDIR},
  };
  for (const auto& c : cases) {
    const platform::Status st = platform::CheckDirectoryWritable(c.dir);
    EXPECT_EQ(st.Ok() ? 0 : st.Error().Code(), c.code) << c.dir << ": " << st.Message();
    if (!st.Ok()) {
      EXPECT_EQ(st.Message().rfind("Cannot write \"" + c.dir + "\": ", 0), 0u) << st.Message();
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(CheckDirectoryWritable, AnUnprivilegedUserMeetsTheDirectorysRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (and to own the directories)";
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    int code;
  };
  const Case cases[] = {
      {"owned by root, 0755", 0755, EACCES},
      {"owned by root, 0555", 0555, EACCES},
      {"open to all, 0777", 0777, 0},
  };
  for (const auto& c : cases) {
    const std::string sub = dir / c.name;
    fs::create_directory(sub);
    ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
    EXPECT_EQ(CheckInChild(sub, BecomeNobody), c.code) << c.name;
    // Root itself may write all three: a check of the rights alone would say
    // so too, and would be wrong for the user.
    EXPECT_TRUE(platform::CheckDirectoryWritable(sub).Ok()) << c.name;
  }
}

TEST(CheckDirectoryWritable, AReadOnlyOrFullMountStopsEvenRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string target = dir / "app";
  fs::create_directory(target);
  struct Case {
    const char* name;
    std::function<bool()> mountIt;
    int code;
  };
  const Case cases[] = {
      {"read-only tmpfs", [&] { return mount("tmpfs", target.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0; }, EROFS},
      {"read-only bind mount of a writable directory",
       [&] {
         return mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       EROFS},
      // The root directory takes the only inode: no file can be created.
      {"tmpfs without a free inode",
       [&] { return mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k,nr_inodes=1") == 0; }, ENOSPC},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckInChild(target, [&] { return MountInOwnNamespace(c.mountIt); }), c.code) << c.name;
  // The mounts went with the children's namespaces.
  EXPECT_TRUE(platform::CheckDirectoryWritable(target).Ok());
}

TEST(ElevationCommand, PkexecThenEnvWithOnlyTheDisplayVariablesThenTheProgram) {
  TempDir bin;
  WriteScript(bin / "pkexec", "exit 0\n");
  WriteScript(bin / "env", "exit 0\n");
  ScopedEnv path("PATH", "relative/bin:" + bin.Path() + ":/usr/bin:/bin");
  ScopedEnv other("KIVRA_NOT_PASSED", "x");
  struct Case {
    std::optional<std::string> display, xauthority, wayland, runtime;
    std::vector<std::string> passed;
  };
  const Case cases[] = {
      {":0",
       "/home/u/.Xauthority",
       "wayland-0",
       "/run/user/1000",
       {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000"}},
      {":1", std::nullopt, std::nullopt, std::nullopt, {"DISPLAY=:1"}},
      {std::nullopt,
       std::nullopt,
       "wayland-1",
       "/run/user/0",
       {"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=/run/user/0"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {"a b;$(x)", std::nullopt, std::nullopt, std::nullopt, {"DISPLAY=a b;$(x)"}},  // no shell reads it
  };
  for (const auto& c : cases) {
    ScopedEnv d("DISPLAY", c.display), x("XAUTHORITY", c.xauthority), w("WAYLAND_DISPLAY", c.wayland),
        r("XDG_RUNTIME_DIR", c.runtime);
    const auto command = platform::ElevationCommand("/opt/app/KivraUpdate_.exe", {"/q", "a b", "-debug"});
    ASSERT_TRUE(command.Ok()) << command.Error().Message();
    std::vector<std::string> expected{bin / "pkexec", bin / "env"};
    expected.insert(expected.end(), c.passed.begin(), c.passed.end());
    expected.insert(expected.end(), {"/opt/app/KivraUpdate_.exe", "/q", "a b", "-debug"});
    EXPECT_EQ(*command, expected) << c.display.value_or("(no display)");
  }

  // What cannot be handed on as it is.
  for (const char* program : {"KivraUpdate_.exe", "", "/opt/a=b/KivraUpdate_.exe"}) {
    const auto refused = platform::ElevationCommand(program, {});
    ASSERT_FALSE(refused.Ok()) << program;
    EXPECT_EQ(refused.Error().Code(), EINVAL) << program;
  }
  fs::remove(bin / "pkexec");
  const auto none = platform::ElevationCommand("/opt/app/KivraUpdate_.exe", {});
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Error().Code(), ENOENT);
  EXPECT_FALSE(platform::ElevationAvailable());
}

TEST(RunElevated, RunsTheCommandLineAndGivesTheProgramsExitCode) {
  TempDir dir;
  // A stand-in for pkexec that, like it, starts the program with an emptied
  // environment.
  WriteScript(dir / "bin/pkexec", "exec /usr/bin/env -i \"$@\"\n");
  WriteScript(
      dir / "program",
      "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; env | grep -E '^(DISPLAY|HOME|KIVRA_NOT_PASSED)=' | "
      "sort; } > '" +
          dir / "seen" + "'\nexit 7\n");
  ScopedEnv path("PATH", dir / "bin" + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":5");
  ScopedEnv other("KIVRA_NOT_PASSED", "x");
  const auto end = platform::RunElevated(dir / "program", {"/q", "a b"});
  ASSERT_TRUE(end.Ok()) << end.Error().Message();
  EXPECT_EQ(*end, (platform::ProcessEnd{7, 0}));
  EXPECT_EQ(ReadFile(dir / "seen"), "[/q][a b]\nDISPLAY=:5\n");
}
