/*
 * Checks version comparison, finding and ending processes by name, directory deletion and program
 * launching against the real system. The process tests run copies of /bin/sleep as child
 * processes, and look them up and end them through the functions under test. An ended child must
 * be reaped before the next lookup, as it stays in the process table until its status is
 * collected. The deletion and launch tests build their files in temporary directories and judge by
 * what is on disk afterwards.
 */
#include "update/uLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/SysUtils.h"
#include "platform/Processes.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

TEST(CompareVersion, Results) {
  struct Case {
    const char *first, *second;
    int32_t result;
  };
  const Case cases[] = {
      {"1.0.0.0", "1.0.0.1", 1},
      {"1.0.0.2", "1.0.0.10", 1},  // numbers, not texts
      {"2.0.0.0", "1.9.9.9", -1},
      {"1.0.0.0", "1.0.0.0", 0},
      {"1.0", "1.0.5", 0},  // the second's extra parts are not looked at
      {"", "1.0", 0},
      {"1.0", "", 0},
      {"   ", "9.9", 0},
      {"1.0", " \t", 0},
      {" 1.0.0.1", "1.0.0.1", 0},  // the leading blank is skipped by the splitting
      {"1.01.0", "1.1.0", 0},
      {"1.$A", "1.10", 0},  // the platform's hex forms
      {"1.0x10", "1.16", 0},
      {"-1", "0", 1},
      {"1.2", "1.-3", -1},
      {"abc", "abc", 0},  // equal texts are never converted
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareVersion(c.first, c.second), c.result) << '"' << c.first << "\" vs \"" << c.second << '"';
}

TEST(CompareVersion, ErrorsNameTheTextOrTheIndex) {
  struct Case {
    const char *first, *second, *message;
    bool listError;
  };
  const Case cases[] = {
      {"1.0.0.1", "1.0.0", "List index out of bounds (3)", true},
      {"1.a.0", "1.0.0", "'a' is not a valid integer value", false},
      {"1.0.0", "1.b.0", "'b' is not a valid integer value", false},
      {"1..0", "1.0.0", "'' is not a valid integer value", false},
      {"1.4294967296", "1.0", "'4294967296' is not a valid integer value", false},
      {"1.0.x", "1.0", "'x' is not a valid integer value", false},  // the first's part converts first
  };
  for (const auto& c : cases) {
    try {
      (void)CompareVersion(c.first, c.second);
      ADD_FAILURE() << "no error for " << c.first << " vs " << c.second;
    } catch (const EListError& e) {
      // The flag ties each case to its exception type, so the right text thrown as the wrong type
      // still fails.
      EXPECT_TRUE(c.listError) << c.first;
      EXPECT_STREQ(e.what(), c.message);
    } catch (const EConvertError& e) {
      EXPECT_FALSE(c.listError) << c.first;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

namespace {

// A copy of /bin/sleep under a chosen executable name. The names carry this
// test's pid so that tests running in parallel never see each other's copies.
class Sleepers {
 public:
  explicit Sleepers(const std::string& name) : FPath(FDir / name) {
    fs::copy_file("/bin/sleep", FPath);
    chmod(FPath.c_str(), 0755);
  }
  // Ends and reaps whatever a test left running, also when one of its checks failed.
  ~Sleepers() {
    for (auto& child : FChildren) {
      (void)platform::TerminateProcess(child.Pid());
      (void)child.Wait();
    }
  }
  int64_t Start() {
    // The child ends by itself after 30 seconds, so a test has to finish its lookups within that
    // time.
    auto child = platform::SpawnProcess(FPath, {"30"});
    if (!child) {
      ADD_FAILURE() << child.Error().Message();
      return -1;
    }
    FChildren.push_back(std::move(child).Value());
    return FChildren.back().Pid();
  }
  // Collects the status of a child that was ended, so it leaves the table.
  void Reap(int64_t pid) {
    for (auto& child : FChildren)
      if (child.Pid() == pid) (void)child.Wait();
    // Relies on Pid() being 0 once Wait has collected the child. Dropping the entry keeps the
    // destructor from terminating that child again.
    std::erase_if(FChildren, [](const platform::ChildProcess& c) { return c.Pid() == 0; });
  }

 private:
  // Must stay declared before FPath, whose initialiser uses it.
  TempDir FDir;
  std::string FPath;
  std::vector<platform::ChildProcess> FChildren;
};

std::string Unique(const char* stem) { return stem + std::to_string(getpid()) + ".exe"; }

}  // namespace

TEST(KillProcessByName, EndsOnlyTheFirstMatchInSnapshotOrder) {
  const std::string name = Unique("Dorvane");
  Sleepers sleepers(name);
  const int64_t a = sleepers.Start();
  const int64_t b = sleepers.Start();
  // The lower pid is expected first. Sorting is needed because pids can wrap around, which may
  // give the later child the lower number.
  const int64_t first = std::min(a, b), second = std::max(a, b);

  EXPECT_EQ(FindProcessByName(name), static_cast<uint32_t>(first));
  EXPECT_TRUE(KillProcessByName(name));
  sleepers.Reap(first);
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(kill(static_cast<pid_t>(second), 0), 0) << "the second one still runs";
  EXPECT_EQ(FindProcessByName(name), static_cast<uint32_t>(second));

  EXPECT_TRUE(KillProcessByName(name));
  sleepers.Reap(second);
  EXPECT_FALSE(KillProcessByName(name));
  EXPECT_FALSE(ProcessExists(name));
}

TEST(ProcessExists, IgnoresCaseOfLettersOnlyAndTakesTheNameAsGiven) {
  const std::string name = Unique("DORVANE");
  Sleepers sleepers(name);
  sleepers.Start();
  EXPECT_TRUE(ProcessExists(name));
  EXPECT_TRUE(ProcessExists(AsciiLower(name)));
  EXPECT_FALSE(ProcessExists(" " + name));      // not trimmed
  EXPECT_FALSE(ProcessExists("/tmp/" + name));  // a name with a directory never matches
  EXPECT_FALSE(ProcessExists("x\\" + name));
  // Without its first letter the name is still a suffix of the real one, so this shows that the
  // whole name must match.
  EXPECT_FALSE(ProcessExists(name.substr(1)));
  EXPECT_FALSE(ProcessExists(""));
}

TEST(TerminateProcessById, ZeroAndUnknownFail) {
  // To kill(), pid 0 means the caller's own process group, so a zero passed through could end the
  // test run itself.
  EXPECT_FALSE(TerminateProcessById(0));
  // Far above the highest pid Linux hands out, yet still positive as a signed 32-bit pid.
  EXPECT_FALSE(TerminateProcessById(0x7FFFFFF0u));
}

TEST(DeleteDirectory, DeletesTheTreeWithEitherDelimiter) {
  for (const char* form : {"/", "\\"}) {
    TempDir dir;
    WriteFile(dir / "stage/a.txt", "a");
    WriteFile(dir / "stage/sub/deeper/b.txt", "b");
    fs::create_directories(dir / "stage/empty");
    const std::string path = StringReplaceAll(dir / "stage/sub", "/", form);
    EXPECT_TRUE(DeleteDirectory(path)) << form;
    EXPECT_FALSE(fs::exists(dir / "stage/sub")) << form;
    // The trailing delimiter must be accepted too. This pass also covers the empty subdirectory.
    EXPECT_TRUE(DeleteDirectory(StringReplaceAll(dir / "stage" + std::string(form), "/", form))) << form;
    EXPECT_FALSE(fs::exists(dir / "stage")) << form;
    EXPECT_FALSE(DeleteDirectory(dir / "stage")) << "missing: " << form;
  }
  TempDir dir;
  WriteFile(dir / "plain", "x");
  EXPECT_FALSE(DeleteDirectory(dir / "plain"));
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST(DeleteDirectory, NeverFollowsASymbolicLinkOutOfTheTree) {
  TempDir outside;
  WriteFile(outside / "precious/file.txt", "keep");
  WriteFile(outside / "single.txt", "keep");
  TempDir dir;
  WriteFile(dir / "stage/own.txt", "x");
  fs::create_directory_symlink(outside / "precious", dir / "stage/linkdir");
  fs::create_symlink(outside / "single.txt", dir / "stage/linkfile");
  fs::create_directory_symlink(outside / "precious", dir / "toplink");

  EXPECT_TRUE(DeleteDirectory(dir / "stage"));
  EXPECT_FALSE(fs::exists(dir / "stage"));
  // A link standing for the whole tree goes as a link.
  EXPECT_TRUE(DeleteDirectory(dir / "toplink"));
  // Asks about the link itself; exists() would follow it and also report false for a link left
  // dangling.
  EXPECT_FALSE(fs::is_symlink(dir / "toplink"));

  EXPECT_EQ(ReadFile(outside / "precious/file.txt"), "keep");
  EXPECT_EQ(ReadFile(outside / "single.txt"), "keep");
}

TEST(RunApp, OpensTheFileWithTrimmedParametersAndDebugSwitch) {
  struct Case {
    const char* params;
    const char* args;
  };
  // Runs of blanks separate the parameters and yield no empty ones: "  /x  y " arrives as /x and
  // y, with -debug added last.
  const Case cases[] = {{"", "-debug\n"}, {"  /x  y ", "/x\ny\n-debug\n"}};
  for (const auto& c : cases) {
    TempDir dir;
    // The script writes one argument per line to out.part and then renames it, so once "out"
    // exists its content is complete.
    WriteFile(dir / "Dorvane.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir / "out.part" + "'\nmv '" +
                                       dir / "out.part" + "' '" + dir / "out" + "'\n");
    chmod((dir / "Dorvane.exe").c_str(), 0755);
    RunApp(dir / "Dorvane.exe", c.params);
    EXPECT_TRUE(testutil::WaitUntil([&] { return fs::exists(dir / "out"); }));
    EXPECT_EQ(ReadFile(dir / "out"), c.args) << '"' << c.params << '"';
  }
}
