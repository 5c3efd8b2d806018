/*
 * Exercises the platform layer against the real file system, real child processes and the real
 * environment, comparing many error texts word for word. The file tests work in temporary
 * directories of their own and often list the whole directory at the end, so a forgotten temporary
 * file fails them. Several tests change state that belongs to the whole process: the environment,
 * the current directory, the umask, the descriptor limit, and the overrides for the application
 * directory and the key file. They put it back before they end, and cannot share a process with
 * tests running at the same time.
 */
#include "platform/DebugOutput.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Processes.h"
#include "platform/Secrets.h"
#include "platform/StagedFile.h"
#include "platform/Status.h"
#include "platform/SystemInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>

#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using testutil::ModeOf;

// Hidden names are included, which is how leftover temporaries such as ".a.ini.Ab12Cd" come to
// light. The result is sorted because directory_iterator promises no order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until `path` exists (a child started without waiting writes it, and
// puts it in place whole).
bool WaitForFile(const std::string& path) {
  return testutil::WaitUntil([&] { return fs::exists(path); });
}

// A shell script that writes its arguments, one per line, to `out`.
void WriteArgsScript(const std::string& script, const std::string& out) {
  // The arguments are collected in a ".part" file that mv then renames, so whoever sees `out` sees
  // all of them. printf with '%s\n' keeps an empty argument as a blank line and prints "-debug" as
  // text.
  WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".part'\nmv '" + out +
                        ".part' '" + out + "'\n");
  chmod(script.c_str(), 0755);
}

// Collects a child that must have been started.
int WaitFor(platform::Result<platform::ChildProcess> child) {
  // A child that could not be started or waited for yields -1, which no exit status equals, so the
  // caller's comparison fails too and the recorded failure gives the reason.
  if (!child) {
    ADD_FAILURE() << child.Error().Message();
    return -1;
  }
  auto status = child->Wait();
  if (!status) {
    ADD_FAILURE() << status.Error().Message();
    return -1;
  }
  return *status;
}

}  // namespace

TEST(PathSplit, DirectoryWithDelimiterAndNameMakeThePath) {
  struct Case {
    const char *path, *dir, *name;
  };
  const Case cases[] = {
      {"/a/b/c.ini", "/a/b/", "c.ini"},
      {"c.ini", "", "c.ini"},
      {"/c", "/", "c"},
      {"a/b/", "a/b/", ""},
      {"", "", ""},
      {"./x", "./", "x"},
      {"/a/.b.ini.XYZ123", "/a/", ".b.ini.XYZ123"},
  };
  for (const Case& c : cases) {
    // The split is at the last slash, which stays with the directory: "a/b/" gives "a/b/" and an
    // empty name, "c.ini" an empty directory and "c.ini".
    EXPECT_EQ(platform::ExtractFilePath(c.path), c.dir) << c.path;
    EXPECT_EQ(platform::ExtractFileName(c.path), c.name) << c.path;
  }
}

TEST(OsError, MessageNamesTheObjectAndTheReason) {
  const platform::OsError e = platform::OsError::FromCode(ENOSPC, "write", "/a/Options.ini");
  EXPECT_EQ(e.Message(), "Cannot write \"/a/Options.ini\": No space left on device");
  EXPECT_EQ(e.Reason(), "No space left on device");
  EXPECT_EQ(e.Code(), ENOSPC);
  // An OsError turns into a failed Status without a cast, while a default Status means success and
  // has an empty message.
  const platform::Status failed = e;
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Message(), e.Message());
  EXPECT_EQ(platform::Status().Message(), "");
}

TEST(ApplicationDir, OverrideGetsTrailingSlashAndResetGivesExecutableDirectory) {
  platform::SetApplicationDirOverride("/tmp/somewhere");
  EXPECT_EQ(platform::ApplicationDir(), "/tmp/somewhere/");
  // The empty string removes the override. The expected directory is then the executable's path up
  // to and including its last slash: "/x/bin/t" gives "/x/bin/".
  platform::SetApplicationDirOverride("");
  const std::string exe = platform::ExecutablePath();
  EXPECT_EQ(platform::ApplicationDir(), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_TRUE(platform::FileExists(exe));
}

TEST(CopyFileReplace, NewTargetTakesSourceModeExistingTargetKeepsItsMode) {
  TempDir dir;
  WriteFile(dir / "src", "new content");
  // 0751 is not a mode that a usual umask produces for a new file, so finding it on the copy shows
  // that it was taken from the source.
  chmod((dir / "src").c_str(), 0751);

  ASSERT_TRUE(platform::CopyFileReplace(dir / "src", dir / "fresh").Ok());
  EXPECT_EQ(ReadFile(dir / "fresh"), "new content");
  EXPECT_EQ(ModeOf(dir / "fresh"), 0751u);

  // Longer than the new content, so bytes left over from writing into the old file without cutting
  // it would show.
  WriteFile(dir / "old", "old content that is longer");
  chmod((dir / "old").c_str(), 0640);
  ASSERT_TRUE(platform::CopyFileReplace(dir / "src", dir / "old").Ok());
  EXPECT_EQ(ReadFile(dir / "old"), "new content");
  EXPECT_EQ(ModeOf(dir / "old"), 0640u);

  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"fresh", "old", "src"}));  // no temporary left
}

TEST(CopyFileReplace, ReplacesByRenameSoOpenReadersKeepTheOldFile) {
  TempDir dir;
  WriteFile(dir / "src", "NEW");
  WriteFile(dir / "target", "OLD");
  // This descriptor stays with the old file even after its name leads to another one. Had the copy
  // written into the existing file, the read below would return "NEW".
  const int fd = open((dir / "target").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::CopyFileReplace(dir / "src", dir / "target").Ok());
  // Zeroed and longer than the three bytes read, so the text is terminated for the string
  // comparison.
  char buf[8] = {};
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 3);
  close(fd);
  EXPECT_STREQ(buf, "OLD");  // a running executable is never torn
  EXPECT_EQ(ReadFile(dir / "target"), "NEW");
}

TEST(CopyFileReplace, FailuresLeaveNothingBehind) {
  TempDir dir;
  WriteFile(dir / "src", "x");
  // With a file inside, the directory cannot be replaced by accident: a rename over it fails, and
  // losing "keep" would show.
  fs::create_directory(dir / "target");  // a directory where the file should go
  WriteFile(dir / "target/keep", "k");
  EXPECT_EQ(platform::CopyFileReplace(dir / "src", dir / "target").Message(),
            "Cannot write \"" + dir / "target\": Is a directory");
  EXPECT_EQ(ReadFile(dir / "target/keep"), "k");
  EXPECT_EQ(platform::CopyFileReplace(dir / "missing", dir / "other").Message(),
            "Cannot read \"" + dir / "missing\": No such file or directory");
  EXPECT_EQ(platform::CopyFileReplace(dir / "src", dir / "no/such/dir/file").Message(),
            "Cannot write \"" + dir / "no/such/dir/file\": No such file or directory");
  // Checked once after all three failures, so a temporary or a half-made "other" from one of them
  // would appear here.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"src", "target"}));
}

// Program adds an execute bit for each read bit: 0640 has read bits 0440, which shifted right by
// two give 0110 and so 0750; 0604 gives 0705 in the same way. FromSource replaces the target's
// mode, KeepTarget leaves it as it was.
TEST(CopyFileReplace, ModeBitsForProgramsAndFromTheSource) {
  struct Case {
    platform::CopyModeBits bits;
    mode_t target;  // 0: no target yet
    mode_t expected;
  } cases[] = {
      {platform::CopyModeBits::Program, 0640, 0750},  // x where r is set, on the target's bits
      {platform::CopyModeBits::Program, 0, 0755},     // on the source's bits (0644)
      {platform::CopyModeBits::Program, 0604, 0705},    {platform::CopyModeBits::FromSource, 0700, 0644},
      {platform::CopyModeBits::KeepTarget, 0600, 0600},
  };
  TempDir dir;
  WriteFile(dir / "src", "#!/bin/sh\n");
  chmod((dir / "src").c_str(), 0644);
  int i = 0;
  for (const Case& c : cases) {
    const std::string target = dir / ("t" + std::to_string(i++));
    if (c.target) {
      WriteFile(target, "old");
      chmod(target.c_str(), c.target);
    }
    ASSERT_TRUE(platform::CopyFileReplace(dir / "src", target, c.bits).Ok()) << target;
    // i already counts the next case, hence the minus one.
    EXPECT_EQ(ModeOf(target), c.expected) << "case " << i - 1;
    EXPECT_EQ(ReadFile(target), "#!/bin/sh\n");
  }
}

TEST(FileNames, HardLinkRenameAndUniqueDirectory) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  ASSERT_TRUE(platform::CreateHardLink(dir / "a", dir / "a2").Ok());
  // Equal inode numbers prove a second name for the same file and not a copy.
  EXPECT_EQ(platform::StatFile(dir / "a").inode, platform::StatFile(dir / "a2").inode);
  // Linking does not replace an existing name, unlike RenameReplace below.
  EXPECT_EQ(platform::CreateHardLink(dir / "a", dir / "b").Message(), "Cannot link \"" + dir / "a\": File exists");
  // A symbolic link is linked itself, dangling or not.
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(platform::FileExists(dir / "dangling"));
  EXPECT_TRUE(platform::PathExists(dir / "dangling"));
  ASSERT_TRUE(platform::CreateHardLink(dir / "dangling", dir / "dangling2").Ok());
  EXPECT_TRUE(platform::IsSymlink(dir / "dangling2"));

  // a2 and b are different files here. Between two names of one file POSIX rename does nothing,
  // and a2 would remain.
  ASSERT_TRUE(platform::RenameReplace(dir / "a2", dir / "b").Ok());
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_FALSE(platform::PathExists(dir / "a2"));
  EXPECT_EQ(platform::RenameReplace(dir / "a2", dir / "b").Message(),
            "Cannot rename \"" + dir / "a2\": No such file or directory");

  auto made = platform::CreateUniqueDirectory(dir / "bak.");
  // The text after << is evaluated only when the check fails, so Error() is not asked of a
  // successful result.
  ASSERT_TRUE(made.Ok()) << made.Error().Message();
  EXPECT_TRUE(platform::DirectoryExists(*made));
  EXPECT_EQ(ModeOf(*made), 0700u);
  EXPECT_EQ(made->substr(0, (dir / "bak.").size()), dir / "bak.");
  // Six characters are appended to the prefix to make the name unique, as mkdtemp does.
  EXPECT_EQ(made->size(), (dir / "bak.").size() + 6);
  auto second = platform::CreateUniqueDirectory(dir / "bak.");
  ASSERT_TRUE(second.Ok());
  EXPECT_NE(*second, *made);
  EXPECT_FALSE(platform::CreateUniqueDirectory(dir / "no/such/bak.").Ok());
}

TEST(WriteFileAtomic, WritesKeepsModeAndReportsTheErrorText) {
  TempDir dir;
  EXPECT_TRUE(platform::WriteFileAtomic(dir / "a.ini", "one").Ok());
  EXPECT_EQ(ReadFile(dir / "a.ini"), "one");
  // The mode is changed between the two writes, so the second one has to carry 0600 over to the
  // file it puts in place.
  chmod((dir / "a.ini").c_str(), 0600);
  EXPECT_TRUE(platform::WriteFileAtomic(dir / "a.ini", "two").Ok());
  EXPECT_EQ(ReadFile(dir / "a.ini"), "two");
  EXPECT_EQ(ModeOf(dir / "a.ini"), 0600u);

  EXPECT_EQ(platform::WriteFileAtomic(dir / "missing/a.ini", "x").Message(),
            "Cannot write \"" + dir / "missing/a.ini\": No such file or directory");
  fs::create_directory(dir / "isdir");
  // Kept as a Status so that both the text and the code can be checked: callers may tell EISDIR
  // apart without parsing the message.
  const platform::Status isDir = platform::WriteFileAtomic(dir / "isdir", "x");
  EXPECT_EQ(isDir.Message(), "Cannot write \"" + dir / "isdir\": Is a directory");
  EXPECT_EQ(isDir.Error().Code(), EISDIR);
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a.ini", "isdir"}));

  // A bare file name lies in the current directory.
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process. The check that follows is an EXPECT, so
  // even when it fails the next line still restores the directory.
  fs::current_path(dir.Path());
  EXPECT_TRUE(platform::WriteFileAtomic("b", "three").Ok());
  fs::current_path(before);
  EXPECT_EQ(ReadFile(dir / "b"), "three");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"a.ini", "b", "isdir"}));
}

TEST(ReadFileBytes, CapsAndMissing) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  EXPECT_EQ(platform::ReadFileBytes(dir / "f").Value(), "0123456789");
  // The cap shortens the result and is no error: of ten bytes a cap of 4 returns the first four.
  EXPECT_EQ(platform::ReadFileBytes(dir / "f", 4).Value(), "0123");
  EXPECT_EQ(platform::ReadFileBytes(dir / "none").Error().Message(),
            "Cannot read \"" + dir / "none\": No such file or directory");
  // On Linux a directory can be opened for reading and only the read fails, so this covers an
  // error that comes after a successful open.
  fs::create_directory(dir / "sub");
  EXPECT_EQ(platform::ReadFileBytes(dir / "sub").Error().Message(), "Cannot read \"" + dir / "sub\": Is a directory");
}

TEST(ListDirectory, TellsRealDirectoriesFromSymbolicLinks) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WriteFile(dir / "file", "x");
  fs::create_directory_symlink(dir / "sub", dir / "linkdir");
  fs::create_symlink(dir / "file", dir / "linkfile");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  auto entries = platform::ListDirectory(dir.Path()).Value();
  // The order of the entries is that of the file system, so they are sorted before being compared
  // by position.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  struct Want {
    const char* name;
    bool isDirectory, isSymlink;
  };
  // The flags describe the entry itself, not what it leads to: "linkdir" points to a directory and
  // still has isDirectory false. A recursive walk that goes by this flag does not follow links out
  // of its tree.
  const Want want[] = {{"dangling", false, true},
                       {"file", false, false},
                       {"linkdir", false, true},
                       {"linkfile", false, true},
                       {"sub", true, false}};
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].isDirectory, want[i].isDirectory) << want[i].name;
    EXPECT_EQ(entries[i].isSymlink, want[i].isSymlink) << want[i].name;
  }
  EXPECT_EQ(platform::ListDirectory(dir / "none").Error().Message(),
            "Cannot list directory \"" + dir / "none\": No such file or directory");
  EXPECT_TRUE(platform::IsSymlink(dir / "linkdir"));
  EXPECT_FALSE(platform::IsSymlink(dir / "sub"));
}

TEST(SpawnProcess, PassesArgumentsExactlyAndReportsTheExitStatus) {
  TempDir dir;
  WriteArgsScript(dir / "args.sh", dir / "out");
  // Four arguments must give four lines. The blank inside "a b", the empty argument and the
  // literal quotes would not survive being joined into a command line and split again.
  EXPECT_EQ(WaitFor(platform::SpawnProcess(dir / "args.sh", {"a b", "", "\"q\"", "-debug"})), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "a b\n\n\"q\"\n-debug\n");

  // A descriptor left inheritable by its opener stays with us.
  const int fd = open((dir / "out").c_str(), O_RDONLY);
  // Descriptors 0 to 2 are the child's own standard streams, so only a higher number can show
  // whether this one was passed on.
  ASSERT_GT(fd, 2);
  // Exit status 1 is the shell's "no such file": the descriptor was opened without O_CLOEXEC and
  // is still closed in the child.
  EXPECT_EQ(WaitFor(platform::SpawnProcess("/bin/sh", {"-c", "test -e /dev/fd/" + std::to_string(fd)})), 1);
  close(fd);

  EXPECT_EQ(WaitFor(platform::SpawnProcess("/bin/sh", {"-c", "exit 7"})), 7);
  // A program that cannot be executed is reported by SpawnProcess itself, not as the exit status
  // of a child.
  EXPECT_EQ(platform::SpawnProcess(dir / "missing", {}).Error().Message(),
            "Cannot start \"" + dir / "missing\": No such file or directory");
}

TEST(ChildProcess, WaitedOnceMovedOnceAndNeverLeftAZombie) {
  auto spawned = platform::SpawnProcess("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(spawned.Ok()) << spawned.Error().Message();
  platform::ChildProcess child = std::move(spawned).Value();
  const uint32_t pid = child.Pid();
  ASSERT_GT(pid, 0u);
  platform::ChildProcess moved = std::move(child);
  // A moved-from ChildProcess has pid 0, so only the new owner can wait for or collect the child.
  EXPECT_EQ(child.Pid(), 0u);
  EXPECT_EQ(moved.Pid(), pid);
  EXPECT_EQ(moved.Wait().Value(), 3);
  // The first Wait has reaped the child, after which its pid may be given to another process. A
  // second Wait therefore ends in ECHILD, as it does for an object that never had a child.
  EXPECT_EQ(moved.Wait().Error().Message(), "Cannot wait for \"/bin/sh\": No child processes");
  EXPECT_EQ(platform::ChildProcess().Wait().Error().Code(), ECHILD);

  // A child nobody waits for is collected once its owner is gone: its /proc
  // entry goes (a zombie would keep it).
  uint32_t dropped = 0;
  {
    auto quick = platform::SpawnProcess("/bin/true", {});
    ASSERT_TRUE(quick.Ok());
    // Noted before the owner goes out of scope at the end of this block, since afterwards only the
    // number is left to look for.
    dropped = quick->Pid();
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(dropped)); }))
      << "process " << dropped << " was never collected";
}

TEST(SplitParameters, RuntimeRules) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" /q", {"/q"}},
      {" -debug", {"-debug"}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"\"a \"\"q\"\" b\"", {"a \"q\" b"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(platform::SplitParameters(cases[i].text), cases[i].args) << "case " << i << ": " << cases[i].text;
}

TEST(ShellOpen, StartsAnExecutableWithSplitParametersWithoutWaiting) {
  TempDir dir;
  WriteArgsScript(dir / "prog", dir / "out");
  ASSERT_TRUE(platform::ShellOpen(dir / "prog", " /q \"x y\" -debug").Ok());
  // ShellOpen returns no child to wait for, so the script's output file is the only sign that it
  // has run.
  ASSERT_TRUE(WaitForFile(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), "/q\nx y\n-debug\n");
  EXPECT_EQ(platform::ShellOpen(dir / "missing", "").Message(),
            "Cannot open \"" + dir / "missing\": No such file or directory");
  // An empty path is an error; it does not open some default such as the current directory.
  EXPECT_FALSE(platform::ShellOpen("", "").Ok());
}

TEST(ShellOpen, HandsADocumentToTheDesktopOpener) {
  // A stand-in opener first on PATH records what it was asked to open.
  TempDir dir;
  WriteArgsScript(dir / "bin/xdg-open", dir / "out");
  WriteFile(dir / "notes.txt", "not a program");
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The old PATH stays behind the new directory because the script itself needs mv from there.
  setenv("PATH", (dir / "bin:" + oldPath).c_str(), 1);
  const bool opened = platform::ShellOpen(dir / "notes.txt", "ignored params").Ok();
  // Restored before the assertion, which would leave the test and with it the changed PATH.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(WaitForFile(dir / "out"));
  // One line only: the document's path was passed on and the parameters were dropped.
  EXPECT_EQ(ReadFile(dir / "out"), dir / "notes.txt\n");
}

TEST(ProcessSnapshot, AscendingNamesWithoutDirectoryAndDeletedMarkerNoZombies) {
  TempDir dir;
  // The name has 18 characters, more than the 15 that the kernel keeps in /proc/<pid>/comm. A
  // snapshot that took its names from there would return it cut short.
  fs::copy_file("/bin/sleep", dir / "Snapshot Probe.exe");
  chmod((dir / "Snapshot Probe.exe").c_str(), 0755);
  auto sleeper = platform::SpawnProcess(dir / "Snapshot Probe.exe", {"30"});
  ASSERT_TRUE(sleeper.Ok());
  auto quick = platform::SpawnProcess("/bin/true", {});
  ASSERT_TRUE(quick.Ok());
  // Until the quick one has ended: a zombie, as nobody reaps it here.
  const uint32_t quickPid = quick->Pid();
  const auto quickIsZombie = [quickPid] {
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(quickPid) + "/stat");
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // search starts from the end. In "12 (true) Z 1" the last ")" is at 8 and the state letter two
    // further on, at 10.
    const auto p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
  };
  // The snapshot must be taken while the zombie exists. Otherwise its absence from the list would
  // only show that the process was gone.
  ASSERT_TRUE(testutil::WaitUntil(quickIsZombie));
  fs::remove(dir / "Snapshot Probe.exe");  // its exe link reads "... (deleted)"

  const auto snap = platform::ProcessSnapshot().Value();
  EXPECT_TRUE(std::is_sorted(snap.begin(), snap.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  auto find = [&](uint32_t pid) {
    return std::find_if(snap.begin(), snap.end(), [pid](auto& e) { return e.pid == pid; });
  };
  const std::string self = platform::ExecutablePath();
  ASSERT_NE(find(static_cast<uint32_t>(getpid())), snap.end());
  EXPECT_EQ(find(static_cast<uint32_t>(getpid()))->exeName, self.substr(self.rfind('/') + 1));
  ASSERT_NE(find(sleeper->Pid()), snap.end());
  EXPECT_EQ(find(sleeper->Pid())->exeName, "Snapshot Probe.exe");
  EXPECT_EQ(find(quick->Pid()), snap.end());
  // Process 1 often belongs to another user, whose exe link an ordinary user may not read. It has
  // to be listed all the same.
  EXPECT_EQ(find(1) == snap.end(), false);

  EXPECT_TRUE(platform::TerminateProcess(sleeper->Pid()).Ok());
  // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL is 9, so
  // 137.
  EXPECT_EQ(sleeper->Wait().Value(), 128 + 9);
  // The snapshot skipped the zombie without reaping it, so its owner can still collect the status.
  EXPECT_EQ(quick->Wait().Value(), 0);
  // To kill(2) a pid of 0 means the caller's whole process group, so it is turned down here as a
  // process that does not exist.
  EXPECT_EQ(platform::TerminateProcess(0).Message(), "Cannot terminate process \"0\": No such process");
  EXPECT_FALSE(platform::TerminateProcess(0xFFFFFFFFu).Ok());  // never kill(-1)
}

TEST(OutputDebugString, TextUnchangedPlusLineEnd) {
  testing::internal::CaptureStderr();
  platform::OutputDebugString("  漢字 line ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "  漢字 line \n");
}

// LC_ALL decides before LC_MESSAGES and that before LANG, and an empty value counts as unset. With
// LC_ALL "zh_TW" and LC_MESSAGES "zh_CN" the result is 1028. "C" in LC_ALL also ends the search,
// giving 1033 although the others say zh_CN. A plain "zh" without a region falls back to 1033 as
// well.
TEST(SystemDefaultLanguageId, FromTheLocale) {
  struct Case {
    const char *lcAll, *lcMessages, *lang;
    int id;
  };
  const Case cases[] = {
      {"", "", "zh_CN.UTF-8", 2052},
      {"", "", "zh_TW.UTF-8", 1028},
      {"", "", "zh_HK", 1028},
      {"", "", "en_US.UTF-8", 1033},
      {"", "", "", 1033},
      {"", "zh_CN", "en_US", 2052},
      {"zh_TW", "zh_CN", "", 1028},
      {"C", "zh_CN", "zh_CN", 1033},
      {"", "", "zh", 1033},
  };
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // an unset variable apart from an empty one, so that restoring can unset it again.
  const auto save = [](const char* n) {
    const char* v = getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto all = save("LC_ALL"), msg = save("LC_MESSAGES"), lang = save("LANG");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // All three variables are set for each case, so neither the user's locale nor the case before
    // can leak in.
    setenv("LC_ALL", cases[i].lcAll, 1);
    setenv("LC_MESSAGES", cases[i].lcMessages, 1);
    setenv("LANG", cases[i].lang, 1);
    EXPECT_EQ(platform::SystemDefaultLanguageId(), cases[i].id) << "case " << i;
  }
  const auto restore = [](const char* n, const std::optional<std::string>& v) {
    if (v)
      setenv(n, v->c_str(), 1);
    else
      unsetenv(n);
  };
  restore("LC_ALL", all);
  restore("LC_MESSAGES", msg);
  restore("LANG", lang);
}

TEST(ComputerName, IsTheHostName) {
  // Zeroed, and one byte is held back from gethostname, so the name is terminated even if it had
  // to be cut.
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(platform::ComputerName(), buf);
}

// Points the key file into a temporary directory for each test, so that the user's real key is
// neither used nor created. The override is a setting of the whole process, which is why TearDown
// clears it. The directories below cfg do not exist at first; sealing has to make them.
class SecretTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetSecretKeyFileOverride(FDir / "cfg/kivra/secret.key"); }
  void TearDown() override { platform::SetSecretKeyFileOverride(""); }
  std::string KeyFile() const { return FDir / "cfg/kivra/secret.key"; }
  TempDir FDir;
};

TEST_F(SecretTest, RoundTripWithAPrivateKeyFileCreatedOnFirstProtect) {
  // The key is looked for first: the error names the missing key file and not the meaningless
  // data.
  EXPECT_EQ(platform::UnprotectSecret(std::string(60, 'x')).Error().Message(),
            "Cannot read \"" + KeyFile() + "\": No such file or directory");
  EXPECT_FALSE(fs::exists(KeyFile())) << "opening never creates a key";

  const std::string sealed = platform::ProtectSecret("s3cret pässword").Value();
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(platform::UnprotectSecret(sealed).Value(), "s3cret pässword");
  EXPECT_NE(platform::ProtectSecret("s3cret pässword").Value(), sealed);  // fresh nonce each time
  // An empty secret is valid and comes back empty. Sealed data that is itself empty is another
  // matter and is refused in the next test.
  EXPECT_EQ(platform::UnprotectSecret(platform::ProtectSecret("").Value()).Value(), "");

  EXPECT_EQ(ModeOf(KeyFile()), 0600u);
  EXPECT_EQ(ModeOf(FDir / "cfg/kivra"), 0700u);
  // The file holds the bare key of 32 bytes, with no header and no text encoding.
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_EQ(Names(FDir / "cfg/kivra"), (std::vector<std::string>{"secret.key"}));  // no temporary left
}

TEST_F(SecretTest, AnotherKeyOrDamagedDataGivesNothing) {
  const std::string sealed = platform::ProtectSecret("pw").Value();
  std::string damaged = sealed;
  // One flipped bit is enough: opening must verify the data and may not return a slightly wrong
  // password.
  damaged.back() ^= 1;
  EXPECT_EQ(
      platform::UnprotectSecret(damaged).Error().Message(),
      "Cannot open secret with key file \"" + KeyFile() + "\": the data is damaged or was sealed with another key");
  EXPECT_FALSE(platform::UnprotectSecret(sealed.substr(0, 10)).Ok());
  EXPECT_FALSE(platform::UnprotectSecret("").Ok());

  platform::SetSecretKeyFileOverride(FDir / "other/secret.key");
  // Sealing is what creates the second key, since opening does not make one. Without this line the
  // next check would fail for want of a key and not because the key is a different one.
  ASSERT_TRUE(platform::ProtectSecret("makes another key").Ok());
  EXPECT_FALSE(platform::UnprotectSecret(sealed).Ok());

  WriteFile(FDir / "short.key", "tooshort");
  // The permissions must be in order for the length to be the fault reported: the file holds 8
  // bytes and not 32.
  chmod((FDir / "short.key").c_str(), 0600);
  platform::SetSecretKeyFileOverride(FDir / "short.key");
  EXPECT_EQ(platform::UnprotectSecret(sealed).Error().Message(),
            "Cannot use key file \"" + FDir / "short.key\": it does not hold a key of 32 bytes");
  EXPECT_FALSE(platform::ProtectSecret("pw").Ok()) << "a damaged key is never replaced";
}

TEST_F(SecretTest, KeyFileThatOthersMayReadOrWriteIsRefused) {
  // Sealed while the key file still has its own mode, so in the loop only the permissions can
  // decide the outcome.
  const std::string sealed = platform::ProtectSecret("pw").Value();
  struct Case {
    mode_t mode;
    bool usable;
  };
  // A key is refused once group or others may read or write it, that is when mode & 0066 is not
  // zero: 0640 leaves 0040, 0602 leaves 0002. The owner's bits do not matter, so 0400 and 0700 are
  // both usable.
  const Case cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
                        {0604, false}, {0620, false}, {0602, false}, {0666, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(KeyFile().c_str(), c.mode), 0);
    const auto opened = platform::UnprotectSecret(sealed);
    // Sealing must refuse the file too. It may neither use an exposed key nor replace it with a
    // new one, which would make earlier data unreadable.
    const auto protectedAgain = platform::ProtectSecret("pw");
    EXPECT_EQ(opened.Ok(), c.usable) << std::oct << c.mode;
    EXPECT_EQ(protectedAgain.Ok(), c.usable) << std::oct << c.mode;
    if (!c.usable) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      const std::string want =
          "Cannot use key file \"" + KeyFile() + "\": it may be read or written by other users (mode " + mode + ")";
      EXPECT_EQ(opened.Error().Message(), want);
      EXPECT_EQ(protectedAgain.Error().Message(), want);
    }
  }
}

// Runs in its own process under ctest: it changes the umask and the
// environment, and restores both.
TEST(SecretKeyDirectories, ArePrivateWhateverTheUmask) {
  struct Case {
    const char* xdgConfigHome;  // under the home directory; nullptr: unset
    const char* existing;       // a directory on the way that is there already
    // Relative to the temporary home directory and listed from the outside in, so back() is the
    // directory that holds the key file.
    std::vector<std::string> created;
  };
  const Case cases[] = {
      {nullptr, nullptr, {".config", ".config/kivra"}},
      {"x/cfg", "x", {"x/cfg", "x/cfg/kivra"}},
  };
  auto save = [](const char* n) {
    const char* v = getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* n, const std::optional<std::string>& v) {
    if (v)
      setenv(n, v->c_str(), 1);
    else
      unsetenv(n);
  };
  const auto home = save("HOME"), xdg = save("XDG_CONFIG_HOME");
  // With a mask of 0 nothing is taken away from the modes asked for: a directory made with the
  // usual 0777 would stay open to all users. Only code that asks for 0700 itself passes. umask
  // returns the old mask, which is restored after the loop.
  const mode_t oldMask = umask(0);
  for (const Case& c : cases) {
    TempDir dir;
    if (c.existing) {
      fs::create_directory(dir / c.existing);
      // Set explicitly, so that the check for 0755 at the end of the loop starts from a known
      // mode.
      chmod((dir / c.existing).c_str(), 0755);
    }
    setenv("HOME", dir.Path().c_str(), 1);
    if (c.xdgConfigHome)
      setenv("XDG_CONFIG_HOME", (dir / c.xdgConfigHome).c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // Without an override the key's path comes from the environment variables set just above.
    platform::SetSecretKeyFileOverride("");
    const auto sealed = platform::ProtectSecret("pw");
    EXPECT_TRUE(sealed.Ok()) << sealed.Error().Message();
    for (const std::string& d : c.created) EXPECT_EQ(ModeOf(dir / d), 0700u) << d;
    EXPECT_EQ(ModeOf(dir / (c.created.back() + "/secret.key")), 0600u);
    if (c.existing) {
      EXPECT_EQ(ModeOf(dir / c.existing), 0755u);  // only what it creates
    }
  }
  umask(oldMask);
  restore("HOME", home);
  restore("XDG_CONFIG_HOME", xdg);
}

// ---- temporaries of atomic writes ---------------------------------------------------

class StaleTemporaries : public testing::Test {
 protected:
  // A temporary a killed writer left: nobody holds its lock.
  void Orphan(const std::string& name) { WriteFile(FDir / name, "sealed password"); }
  TempDir FDir;
};

// A temporary of "a.ini" is called ".a.ini." plus six characters. ".a.ini.Ab12Cd7" has seven, and
// "a.ini.Ab12Cd" lacks the leading dot, so both stay. ".a.ini.Dir123" has the right form but is a
// directory, and stays as well.
TEST_F(StaleTemporaries, OrphansOfTheTargetGoLockedOnesAndOthersStay) {
  WriteFile(FDir / "a.ini", "old");
  Orphan(".a.ini.Ab12Cd");
  Orphan(".a.ini.zzzzzz");
  Orphan(".b.ini.Ab12Cd");   // another target's
  Orphan(".a.ini.Ab12Cd7");  // not a temporary's name
  Orphan("a.ini.Ab12Cd");
  fs::create_directory(FDir / ".a.ini.Dir123");
  // One a live writer is still writing: it holds the lock.
  Orphan(".a.ini.Live99");
  const int live = open((FDir / ".a.ini.Live99").c_str(), O_RDWR);
  ASSERT_GE(live, 0);
  // flock belongs to the open file and not to the process, so this descriptor blocks another one
  // opened by the same process. That lets the test play the live writer itself.
  ASSERT_EQ(flock(live, LOCK_EX), 0);

  ASSERT_TRUE(platform::WriteFileAtomic(FDir / "a.ini", "new").Ok());
  EXPECT_EQ(ReadFile(FDir / "a.ini"), "new");
  EXPECT_EQ(Names(FDir.Path()), (std::vector<std::string>{".a.ini.Ab12Cd7", ".a.ini.Dir123", ".a.ini.Live99",
                                                          ".b.ini.Ab12Cd", "a.ini", "a.ini.Ab12Cd"}));
  // Closing the only descriptor releases the lock, which turns the file into an orphan for the
  // copy below.
  close(live);

  // Once its writer is gone it is an orphan too; a copy over the target
  // clears it the same way.
  WriteFile(FDir / "src", "copied");
  ASSERT_TRUE(platform::CopyFileReplace(FDir / "src", FDir / "a.ini").Ok());
  EXPECT_EQ(ReadFile(FDir / "a.ini"), "copied");
  EXPECT_FALSE(fs::exists(FDir / ".a.ini.Live99"));
}

TEST_F(StaleTemporaries, OrphanedKeyTemporariesGoWhenTheKeyIsMade) {
  fs::create_directories(FDir / "kivra");
  Orphan("kivra/.secret.key.Q1w2E3");
  platform::SetSecretKeyFileOverride(FDir / "kivra/secret.key");
  const auto sealed = platform::ProtectSecret("pw");
  // Cleared before the assertion can leave the test, because this fixture has no TearDown to do
  // it.
  platform::SetSecretKeyFileOverride("");
  ASSERT_TRUE(sealed.Ok()) << sealed.Error().Message();
  EXPECT_EQ(Names(FDir / "kivra"), (std::vector<std::string>{"secret.key"}));
}

// ---- writable files ---------------------------------------------------------------

TEST(WritableFile, WritesClosesAndReportsEachFailureNamingTheFile) {
  TempDir dir;
  auto file = platform::WritableFile::Create(dir / "out.bin");
  ASSERT_TRUE(file.Ok()) << file.Error().Message();
  ASSERT_TRUE(file->Write("abc", 3).Ok());
  // The open file and its position move along: "def" lands behind "abc" and does not overwrite it.
  platform::WritableFile moved = std::move(file).Value();
  ASSERT_TRUE(moved.Write("def", 3).Ok());
  ASSERT_TRUE(moved.Close().Ok());
  // A second Close has nothing left to do and succeeds, so callers need not remember whether they
  // have closed the file.
  EXPECT_TRUE(moved.Close().Ok());
  EXPECT_EQ(ReadFile(dir / "out.bin"), "abcdef");
  // The path is kept after closing, so a late write can still name its file in the error.
  EXPECT_EQ(moved.Write("x", 1).Message(), "Cannot write \"" + dir / "out.bin\": Bad file descriptor");

  // An existing file is emptied.
  ASSERT_TRUE(platform::WritableFile::Create(dir / "out.bin").Ok());
  EXPECT_EQ(ReadFile(dir / "out.bin"), "");

  EXPECT_EQ(platform::WritableFile::Create(dir / "none/out.bin").Error().Message(),
            "Cannot create file \"" + dir / "none/out.bin\": No such file or directory");
  // /dev/full can be opened like any file but answers each write with ENOSPC, which brings about a
  // full disk without filling one.
  auto full = platform::WritableFile::Create("/dev/full");
  ASSERT_TRUE(full.Ok()) << full.Error().Message();
  EXPECT_EQ(full->Write("x", 1).Message(), "Cannot write \"/dev/full\": No space left on device");
}

TEST(StagedFile, TwoPieceWritesAppendBothInOrder) {
  TempDir dir;
  auto f = platform::StagedFile::CreateBeneath(dir.Path(), "f.bin");
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  // The 300 KiB piece is used once behind a short head and once before a short tail, so a write
  // that is split up or continued at the wrong place would mix up the order.
  const std::string big(300 * 1024, 'b');
  std::string expected;
  for (const auto& [head, data] : std::vector<std::pair<std::string, std::string>>{
           {"", "data"}, {"head", ""}, {"", ""}, {"gathered", big}, {big, "tail"}}) {
    ASSERT_TRUE(f->Write(head.data(), head.size(), data.data(), data.size()).Ok());
    expected += head + data;
  }
  // Size counts the bytes of both pieces: 4 + 4 + 0 + (8 + 307200) + (307200 + 4) = 614420.
  EXPECT_EQ(f->Size(), static_cast<std::int64_t>(expected.size()));
  ASSERT_TRUE(f->Commit().Ok());
  EXPECT_EQ(ReadFile(dir / "f.bin"), expected);
}

TEST(StagedFile, TakesThePlaceOfTheFileOnlyOnCommit) {
  TempDir dir;
  WriteFile(dir / "a/b/f.bin", "earlier");
  {
    auto f = platform::StagedFile::CreateBeneath(dir / "a", "./b//f.bin");
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    // Path returns base and name joined as they were given, without tidying, although the file
    // lands in a/b.
    EXPECT_EQ(f->Path(), dir / "a/./b//f.bin");
    const std::string temp = platform::ExtractFileName(f->TemporaryPath());
    // The temporary lies in the target's own directory because a rename cannot cross from one file
    // system to another.
    EXPECT_EQ(platform::ExtractFilePath(f->TemporaryPath()), dir / "a/./b//");
    // rfind with position 0 can only match at the start, so this tests for a prefix. The rest of
    // the name is left open.
    EXPECT_EQ(temp.rfind(".f.bin.", 0), 0u) << temp;
    ASSERT_TRUE(f->Write("new", 3).Ok());
    EXPECT_EQ(ReadFile(f->TemporaryPath()), "new");
    EXPECT_EQ(ReadFile(dir / "a/b/f.bin"), "earlier");
    // Moved, the temporary file belongs to the new owner alone.
    platform::StagedFile moved = std::move(f).Value();
    ASSERT_TRUE(moved.Write("er", 2).Ok());
    // Abandoned: the temporary file goes, the earlier file stays.
  }
  EXPECT_EQ(Names(dir / "a/b"), (std::vector<std::string>{"f.bin"}));
  EXPECT_EQ(ReadFile(dir / "a/b/f.bin"), "earlier");

  // The base may be given with or without a trailing slash.
  auto f = platform::StagedFile::CreateBeneath(dir / "a/", "b/f.bin");
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  ASSERT_TRUE(f->Write("newer", 5).Ok());
  ASSERT_TRUE(f->Commit().Ok());
  EXPECT_EQ(ReadFile(dir / "a/b/f.bin"), "newer");
  EXPECT_EQ(Names(dir / "a/b"), (std::vector<std::string>{"f.bin"}));
  // A commit ends the object's use: the file is closed, so neither writing nor a second commit can
  // touch the file now in place.
  EXPECT_EQ(f->Write("x", 1).Message(), "Cannot write \"" + dir / "a/b/f.bin\": Bad file descriptor");
  EXPECT_FALSE(f->Commit().Ok());
}

TEST(StagedFile, FilesOfOneDirectoriesObjectLandWhereTheirPathsSay) {
  // `elsewhere` is where the symbolic link below leads. It must still be empty at the end.
  TempDir dir, elsewhere;
  std::optional<platform::StagedFile> last;
  {
    platform::StagedFile::Directories dirs(dir / "base");
    // The same directory reached again, also under another spelling, and
    // ones below it.
    for (const char* rel : {"f1", "s/f2", "s/t/f3", "s/f4", "./s//f5", "f6"}) {
      auto f = platform::StagedFile::CreateBeneath(dirs, rel);
      ASSERT_TRUE(f.Ok()) << rel << ": " << f.Error().Message();
      // The content is the path as spelled in the list, so a file that lands in the wrong
      // directory is recognised when read back.
      ASSERT_TRUE(f->Write(rel, std::strlen(rel)).Ok());
      ASSERT_TRUE(f->Commit().Ok()) << rel;
    }
    // A link in place of a directory is refused as without the object.
    fs::create_directory_symlink(elsewhere.Path(), dir / "base/link");
    EXPECT_EQ(platform::StagedFile::CreateBeneath(dirs, "link/f").Error().Message(),
              "Cannot create directory \"" + dir / "base/link/\": \"" + dir / "base/link\" is a symbolic link");
    auto f = platform::StagedFile::CreateBeneath(dirs, "s/t/late");
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    // Moved out of the block so that this file is written and committed after dirs has been
    // destroyed.
    last = std::move(f).Value();
  }
  // A file outlives the object it was created with.
  ASSERT_TRUE(last->Write("late", 4).Ok());
  ASSERT_TRUE(last->Commit().Ok());
  for (const char* rel : {"f1", "s/f2", "s/t/f3", "s/f4", "f6"})
    EXPECT_EQ(ReadFile(dir / ("base/" + std::string(rel))), rel);
  // Checked on its own because its content is the spelling "./s//f5" while its place is s/f5.
  EXPECT_EQ(ReadFile(dir / "base/s/f5"), "./s//f5");
  EXPECT_EQ(ReadFile(dir / "base/s/t/late"), "late");
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

TEST(StagedFile, ADirectoriesObjectHoldsFewDescriptorsHoweverManyDirectories) {
  TempDir dir;
  platform::StagedFile::Directories dirs(dir.Path());
  // Room above the descriptors open now for the object's handles and a
  // file's own two: far fewer than the 50 directories below.
  static_assert(platform::StagedFile::Directories::MaxOpen + 2 <= 24);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The count includes the descriptor the iterator itself holds while it reads the directory, so
  // there is at least the intended room. With 10 counted the limit becomes 34.
  const auto open =
      static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  rlimit low = saved;
  low.rlim_cur = open + 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string failed;
  // The first failure is stored as text and ends the loop. An assertion in here would leave the
  // test with the low limit still in force.
  for (int i = 0; i < 100 && failed.empty(); ++i) {
    // 100 files go into 50 directories in two rounds: 49 gives d49/f49 and 99 gives d49/f99. In
    // the second round each directory is reached again after 49 others, more than the object may
    // hold open.
    const std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    auto f = platform::StagedFile::CreateBeneath(dirs, rel);
    if (!f)
      failed = rel + ": " + f.Error().Message();
    else if (!f->Commit())
      failed = rel + ": commit";
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(failed, "");
  EXPECT_TRUE(fs::exists(dir / "d49/f99"));
}

TEST(StagedFile, RefusesPathsOutOfTheBaseAndNamesWhatStoodInTheWay) {
  TempDir dir;
  // These either climb out of the base, start at the root or name no file at all. "a/../../x" does
  // so only at its second "..", so looking at the start of the path is not enough.
  for (const char* rel : {"../x", "a/../../x", "/x", "a/", ".", ""})
    EXPECT_EQ(platform::StagedFile::CreateBeneath(dir / "base", rel).Error().Message(),
              "Cannot create file \"" + dir / "base/" + rel + "\": Invalid argument")
        << rel;
  // This is where "../x" would have landed.
  EXPECT_FALSE(fs::exists(dir / "x"));
  // Missing levels are made, the base's parents included.
  ASSERT_TRUE(platform::StagedFile::CreateBeneath(dir / "p/q/base", "s/t/f").Ok());
  // The temporary object above was given up without a commit. Its file went with it, but the
  // directories it made stay.
  EXPECT_TRUE(platform::DirectoryExists(dir / "p/q/base/s/t"));
  WriteFile(dir / "base/file", "x");
  fs::create_directories(dir / "base/dir");
  EXPECT_EQ(platform::StagedFile::CreateBeneath(dir / "base", "file/f").Error().Message(),
            "Cannot create directory \"" + dir / "base/file/\": Not a directory");
  EXPECT_EQ(platform::StagedFile::CreateBeneath(dir / "base", "dir").Error().Message(),
            "Cannot create file \"" + dir / "base/dir\": Is a directory");
  // Here the base itself is the file in the way. The error is the same as for a file further down.
  EXPECT_EQ(platform::StagedFile::CreateBeneath(dir / "base/file", "f").Error().Message(),
            "Cannot create directory \"" + dir / "base/file/\": Not a directory");
}

TEST(StagedFile, KeptContentIsContinuedByALaterOwner) {
  TempDir dir;
  WriteFile(dir / "a/f.bin", "earlier");
  {
    auto f = platform::StagedFile::CreateBeneath(dir / "a", "f.bin");
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    ASSERT_TRUE(f->Write("abc", 3).Ok());
    // Keep moves the unfinished content to a name beneath the base, makes the directory for it and
    // ends this object's hold on it. The target "f.bin" is not touched.
    ASSERT_TRUE(f->Keep("keep/k.part").Ok());
    EXPECT_FALSE(f->Write("x", 1).Ok());
  }
  EXPECT_EQ(ReadFile(dir / "a/keep/k.part"), "abc");
  EXPECT_EQ(Names(dir / "a"), (std::vector<std::string>{"f.bin", "keep"}));
  EXPECT_EQ(ReadFile(dir / "a/f.bin"), "earlier");

  // Continued, read back, kept again, continued and put in place.
  for (const std::string more : {"def", "ghi"}) {
    auto f = platform::StagedFile::ContinueBeneath(dir / "a", "f.bin", "keep/k.part");
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    std::string back;
    // The content arrives in pieces of any size, so it is appended. Afterwards the next write goes
    // behind what was kept and not over it.
    ASSERT_TRUE(f->ReadBack([&](const char* d, std::size_t n) { back.append(d, n); }).Ok());
    EXPECT_EQ(back, more == "def" ? "abc" : "abcdef");
    ASSERT_TRUE(f->Write(more.data(), more.size()).Ok());
    // The size includes the kept part: 3 + 3 = 6 in the first round, which keeps the file again,
    // and 6 + 3 = 9 in the second, which commits it.
    EXPECT_EQ(f->Size(), more == "def" ? 6 : 9);
    if (more == "def") {
      ASSERT_TRUE(f->Keep("keep/k.part").Ok());
    } else {
      ASSERT_TRUE(f->Commit().Ok());
    }
  }
  EXPECT_EQ(ReadFile(dir / "a/f.bin"), "abcdefghi");
  EXPECT_TRUE(Names(dir / "a/keep").empty());
  EXPECT_EQ(Names(dir / "a"), (std::vector<std::string>{"f.bin", "keep"}));

  // Started over, or abandoned: the kept file is used up either way.
  WriteFile(dir / "a/keep/k.part", "old");
  {
    auto f = platform::StagedFile::ContinueBeneath(dir / "a", "f.bin", "keep/k.part");
    ASSERT_TRUE(f.Ok()) << f.Error().Message();
    // Drops the old content but stays with the same file, so "new" replaces "old" and is not
    // appended to it.
    ASSERT_TRUE(f->Restart().Ok());
    ASSERT_TRUE(f->Write("new", 3).Ok());
    // A continued file is written where it was kept, not in a new temporary. That is why giving it
    // up below leaves the keep directory empty.
    EXPECT_EQ(ReadFile(dir / "a/keep/k.part"), "new");
  }
  EXPECT_TRUE(Names(dir / "a/keep").empty());
  EXPECT_EQ(ReadFile(dir / "a/f.bin"), "abcdefghi");
  EXPECT_EQ(platform::StagedFile::ContinueBeneath(dir / "a", "f.bin", "keep/k.part").Error().Message(),
            "Cannot read \"" + dir / "a/keep/k.part\": No such file or directory");
  EXPECT_EQ(Names(dir / "a"), (std::vector<std::string>{"f.bin", "keep"}));
}

TEST(StagedFile, KeptDataIsNeverReachedThroughALink) {
  TempDir dir, elsewhere;
  WriteFile(elsewhere / "k.part", "outside");
  fs::create_directories(dir / "a");
  fs::create_directory_symlink(elsewhere.Path(), dir / "a/keep");
  // One link stands in for a directory on the way, the other for the file itself. Both must be
  // refused, as either leads out of the base.
  fs::create_symlink(elsewhere / "k.part", dir / "a/k.part");
  for (const char* kept : {"keep/k.part", "k.part"}) {
    EXPECT_FALSE(platform::StagedFile::ContinueBeneath(dir / "a", "f.bin", kept).Ok()) << kept;
    EXPECT_FALSE(platform::ReadFileBeneath(dir / "a", kept, 100).Ok()) << kept;
  }
  auto f = platform::StagedFile::CreateBeneath(dir / "a", "f.bin");
  ASSERT_TRUE(f.Ok()) << f.Error().Message();
  ASSERT_TRUE(f->Write("abc", 3).Ok());
  EXPECT_FALSE(f->Keep("keep/k.part").Ok());
  EXPECT_FALSE(platform::WriteFileBeneath(dir / "a", "keep/k.info", "x").Ok());
  EXPECT_FALSE(platform::RemoveFileBeneath(dir / "a", "keep/k.part").Ok());
  EXPECT_EQ(Names(elsewhere.Path()), (std::vector<std::string>{"k.part"}));
  EXPECT_EQ(ReadFile(elsewhere / "k.part"), "outside");
  // f is still alive here, yet no ".f.bin." temporary is listed: the failed Keep has already given
  // it up.
  EXPECT_EQ(Names(dir / "a"), (std::vector<std::string>{"k.part", "keep"}));

  // Small files beneath a real directory.
  ASSERT_TRUE(platform::WriteFileBeneath(dir / "b", "s/x.info", "one").Ok());
  ASSERT_TRUE(platform::WriteFileBeneath(dir / "b", "s/x.info", "two").Ok());
  EXPECT_EQ(platform::ReadFileBeneath(dir / "b", "s/x.info", 100).Value(), "two");
  // As with ReadFileBytes the limit cuts the content: "two" with a limit of 2 gives "tw".
  EXPECT_EQ(platform::ReadFileBeneath(dir / "b", "s/x.info", 2).Value(), "tw");
  EXPECT_EQ(Names(dir / "b/s"), (std::vector<std::string>{"x.info"}));
  ASSERT_TRUE(platform::RemoveFileBeneath(dir / "b", "s/x.info").Ok());
  // Removing what is already gone counts as success, even when its directory does not exist. Only
  // a link on the way made it fail above.
  EXPECT_TRUE(platform::RemoveFileBeneath(dir / "b", "s/x.info").Ok());
  EXPECT_TRUE(platform::RemoveFileBeneath(dir / "b", "none/x.info").Ok());
  EXPECT_TRUE(Names(dir / "b/s").empty());
}

TEST(ForceDirectories, CreatesEveryLevelAndNamesWhatStoodInTheWay) {
  TempDir dir;
  ASSERT_TRUE(platform::ForceDirectories(dir / "a/b/c/").Ok());
  EXPECT_TRUE(platform::DirectoryExists(dir / "a/b/c"));
  EXPECT_TRUE(platform::ForceDirectories(dir / "a/b").Ok());  // existing is fine
  WriteFile(dir / "file", "x");
  // A file at the last level gives "File exists", a file on the way to it "Not a directory", so
  // the text tells which level is blocked.
  EXPECT_EQ(platform::ForceDirectories(dir / "file").Message(),
            "Cannot create directory \"" + dir / "file\": File exists");
  EXPECT_EQ(platform::ForceDirectories(dir / "file/sub").Message(),
            "Cannot create directory \"" + dir / "file/sub\": Not a directory");
  EXPECT_FALSE(platform::ForceDirectories("").Ok());
}
