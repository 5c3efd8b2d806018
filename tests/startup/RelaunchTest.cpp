#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "base/Failure.h"
#include "platform/Processes.h"
#include "startup/uRelaunch.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using testutil::ProcessesRunningFrom;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Runs the built updater from `exe` with `args`; its exit status.
int RunUpdater(const std::string& exe, const std::vector<std::string>& args) {
  auto child = platform::SpawnProcess(exe, args);
  if (!child) {
    ADD_FAILURE() << child.Error().Message();
    return -1;
  }
  return child->Wait().ValueOr(-1);
}

// A stand-in for the updater: a script that records the arguments it got.
void WriteRecorder(const std::string& path, const std::string& out) {
  WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + ".part'\nmv '" + out +
                      ".part' '" + out + "'\n");
  chmod(path.c_str(), 0755);
}

// The debug log of exactly one working instance: its first line is the
// start, its last the end, each once (the wizard's lines lie between).
void ExpectOneWorkingInstanceLog(const std::string& log) {
  const std::string first = "启动升级程序\n", last = "退出升级程序\n";
  EXPECT_TRUE(log.starts_with(first)) << log;
  EXPECT_TRUE(log.ends_with(last)) << log;
  EXPECT_EQ(log.find(first, 1), std::string::npos) << log;
  EXPECT_EQ(log.find(last), log.size() - last.size()) << log;
}

// A window closed by a termination request before anything was checked: the
// run ends as when the user closes it.
constexpr int Declined = static_cast<int>(TExitCode::Declined);

}  // namespace

TEST(NeedsRelaunch, InstalledNameAnywhereInThePathButNeverTheCopyItself) {
  struct Case {
    const char* path;
    bool relaunch;
  };
  const Case cases[] = {
      {"/opt/app/KivraUpdate.exe", true},
      {"/opt/app/kivraupdate.exe", false},
      {"/opt/app/KIVRAUPDATE.EXE", false},
      {"/opt/app/KivraUpdate_.exe", false},
      {"/opt/app/Other", false},
      {"/opt/KivraUpdate.exe.d/Other", true},
      {"/opt/KivraUpdate.exe.d/KivraUpdate.exe", true},
      {"/opt/KivraUpdate.exe.d/KivraUpdate_.exe", false},  // would start itself for ever
      {"/opt/app/KivraUpdate.exe.old", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsRelaunch(c.path), c.relaunch) << c.path;
}

TEST(Relaunch, StartsTheCopyWithTheSameParametersUnquotedAndWaitsForIt) {
  struct Case {
    std::vector<const char*> params;
    const char* seen;
  };
  const Case cases[] = {
      {{"/q"}, "[/q]"}, {{}, ""}, {{"/s", "a b", "-debug"}, "[/s][a][b][-debug]"},  // quoted blanks split in the copy
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteRecorder(dir / "KivraUpdate.exe", dir / "args");
    std::vector<const char*> argv{"KivraUpdate.exe"};
    argv.insert(argv.end(), c.params.begin(), c.params.end());
    EXPECT_EQ(Relaunch(dir / "KivraUpdate.exe", static_cast<int>(argv.size()), argv.data()), 0) << c.seen;
    EXPECT_EQ(CopyExeName, dir / "KivraUpdate_.exe");
    // Waited for: the copy has done its work when Relaunch returns.
    EXPECT_EQ(ReadFile(dir / "args"), c.seen);
    EXPECT_EQ(ReadFile(dir / "KivraUpdate_.exe"), ReadFile(dir / "KivraUpdate.exe"));
  }
  CopyExeName.clear();
}

TEST(Relaunch, EndsWithTheCopysExitCodeAndUnexpectedWhenASignalEndedIt) {
  struct Case {
    const char* script;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"exit 3", 3},
      {"exit 13", 13},
      {"kill -KILL $$", 1},
      {"kill -SEGV $$", 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "KivraUpdate.exe", std::string("#!/bin/sh\n") + c.script + "\n");
    chmod((dir / "KivraUpdate.exe").c_str(), 0755);
    const char* argv[] = {"KivraUpdate.exe"};
    EXPECT_EQ(Relaunch(dir / "KivraUpdate.exe", 1, argv), c.code) << c.script;
  }
  CopyExeName.clear();
}

TEST(Relaunch, AFailedCopyStillStartsAnEarlierCopyAndWithoutOneTheCallerWorks) {
  TempDir dir;
  WriteRecorder(dir / "KivraUpdate_.exe", dir / "args");
  // The source cannot be read: the earlier copy is started all the same.
  const char* argv[] = {"KivraUpdate.exe", "/q"};
  EXPECT_EQ(Relaunch(dir / "KivraUpdate.exe", 2, argv), 0);
  EXPECT_EQ(ReadFile(dir / "args"), "[/q]");
  // Nothing to start at all: the installed file does the work itself.
  fs::remove(dir / "KivraUpdate_.exe");
  EXPECT_EQ(Relaunch(dir / "KivraUpdate.exe", 2, argv), std::nullopt);
  CopyExeName.clear();
}

class RelaunchProgramTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testutil::IsolateSharedMemory(), ""); }
  void TearDown() override {
    // The copies end at once; let them go before their directory does.
    EXPECT_TRUE(testutil::WaitUntil([&] { return ProcessesRunningFrom(FDir.Path()) == 0; }));
  }
  std::string Install(const std::string& rel) {
    const std::string path = FDir / rel;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(KIVRA_EXE_PATH, path);
    // The working instance checks quietly for "/q": an installed manifest that
    // points at a closed port on this machine ends that check at once.
    WriteFile(fs::path(path).parent_path().string() + "/KivraUpdate.ini",
              "[RemoteServer]\r\nRemoteURLPath=http://127.0.0.1:9/\r\nRemoteIPPath=http://127.0.0.1:9/\r\n");
    return path;
  }
  // Starts `exe` with `args`, windows drawn into memory, its standard error going to
  // the file `log`; not waited for.
  platform::ChildProcess StartLogged(const std::string& exe, const std::vector<std::string>& args,
                                     const std::string& log) {
    std::vector<std::string> all{"-c",
                                 "unset DISPLAY WAYLAND_DISPLAY; export QT_QPA_PLATFORM=offscreen; log=\"$1\"; shift; "
                                 "exec \"$0\" \"$@\" 2>\"$log\"",
                                 exe, log};
    all.insert(all.end(), args.begin(), args.end());
    auto child = platform::SpawnProcess("/bin/sh", all);
    EXPECT_TRUE(child.Ok()) << child.Error().Message();
    return child.Ok() ? std::move(child).Value() : platform::ChildProcess();
  }
  // Waits until the working instance that writes `log` has started.
  static void WaitForStart(const std::string& log) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return ReadFile(log).find("启动升级程序\n") != std::string::npos; }, 30000))
        << ReadFile(log);
  }
  static int ExitCodeOf(platform::ChildProcess& child) { return child.Wait().ValueOr(-1); }

  TempDir FDir;
  // The runs log here, never in the home directory.
  TempDir FState;
  ScopedEnv FStateHome{"XDG_STATE_HOME", FState.Path()};
};

TEST_F(RelaunchProgramTest, ASecondRunSaysSoAndEndsWithAnotherInstanceAlsoQuietly) {
  fs::create_directories(FDir / "first");
  fs::copy_file(KIVRA_EXE_PATH, FDir / "first/KivraUpdate_.exe");
  auto first = StartLogged(FDir / "first/KivraUpdate_.exe", {"/debug"}, FDir / "first.log");
  WaitForStart(FDir / "first.log");

  const std::string exe = Install("KivraUpdate.exe");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/q"}, std::vector<std::string>{}}) {
    // Without "/debug": the line is no log line, it is the run's answer.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunUpdater(exe, args), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KivraUpdate: The updater is already running: use its window, or wait until it has finished. Its window "
              "was brought forward.\n");
  }
  ASSERT_EQ(kill(static_cast<pid_t>(first.Pid()), SIGTERM), 0);
  EXPECT_EQ(ExitCodeOf(first), Declined);
}

TEST_F(RelaunchProgramTest, TerminationRequestsToTheInstalledProgramReachItsCopy) {
  const std::string exe = Install("KivraUpdate.exe");
  auto installed = StartLogged(exe, {"/debug"}, FDir / "run.log");
  WaitForStart(FDir / "run.log");
  ASSERT_EQ(kill(static_cast<pid_t>(installed.Pid()), SIGTERM), 0);
  // The copy closed its window as its close box does, and only then did the
  // installed program end, with the copy's code.
  EXPECT_EQ(ExitCodeOf(installed), Declined);
  EXPECT_EQ(ProcessesRunningFrom(FDir.Path()), 0);
  ExpectOneWorkingInstanceLog(ReadFile(FDir / "run.log"));
}

TEST_F(RelaunchProgramTest, ACopyEndedByASignalEndsTheInstalledProgramWithUnexpected) {
  const std::string exe = Install("KivraUpdate.exe");
  auto installed = StartLogged(exe, {"/debug"}, FDir / "run.log");
  WaitForStart(FDir / "run.log");
  std::vector<uint32_t> copies = testutil::ProcessIdsRunningFrom(FDir.Path());
  std::erase(copies, installed.Pid());
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(kill(static_cast<pid_t>(copies[0]), SIGKILL), 0);
  EXPECT_EQ(ExitCodeOf(installed), 1);
}

TEST_F(RelaunchProgramTest, EveryRunAppendsToTheLogInTheUsersStateDirectory) {
  const std::string exe = Install("KivraUpdate.exe");
  TempDir home;
  ScopedEnv homeEnv("HOME", home.Path());
  struct Case {
    std::optional<std::string> stateHome;
    std::string log;
  };
  const Case cases[] = {
      {FState.Path(), FState / "KivraUpdate/KivraUpdate.log"},
      {std::nullopt, home / ".local/state/KivraUpdate/KivraUpdate.log"},
  };
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] .*)");
  for (const auto& c : cases) {
    ScopedEnv stateEnv("XDG_STATE_HOME", c.stateHome);
    for (int run = 1; run <= 2; ++run) {
      testing::internal::CaptureStderr();
      (void)RunUpdater(exe, {"/q"});
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no "/debug"
    }
    const std::string log = ReadFile(c.log);
    std::istringstream in(log);
    int starts = 0, ends = 0;
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      starts += l.ends_with("] 启动升级程序");
      ends += l.ends_with("] 退出升级程序");
    }
    EXPECT_EQ(starts, 2) << c.log << "\n" << log;  // appended, run after run
    EXPECT_EQ(ends, 2) << c.log << "\n" << log;
  }
}

TEST_F(RelaunchProgramTest, ALogThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn) {
  const std::string exe = Install("KivraUpdate.exe");
  const int writable = RunUpdater(exe, {"/q"});
  WriteFile(FDir / "state-file", "a file where the state directory belongs");
  ScopedEnv stateEnv("XDG_STATE_HOME", FDir / "state-file");
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunUpdater(exe, {"/q"}), writable);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("KivraUpdate: the log file cannot be written")) << err;
}

TEST_F(RelaunchProgramTest, InstalledNameWritesAnExecutableCopyAndEndsSilently) {
  const std::string exe = Install("KivraUpdate.exe");
  // A stale copy without the x bit is overwritten.
  WriteFile(FDir / "KivraUpdate_.exe", "stale");
  chmod((FDir / "KivraUpdate_.exe").c_str(), 0644);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const int installed = RunUpdater(exe, {"/q"});
  // Waited for: the copy has ended when the installed program does.
  EXPECT_EQ(ProcessesRunningFrom(FDir.Path()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_TRUE(IsExecutable(FDir / "KivraUpdate_.exe"));
  EXPECT_TRUE(ReadFile(FDir / "KivraUpdate_.exe") == ReadFile(exe));
  // The same run of the copy itself ends the same way (the quiet check fails
  // at the closed port): the installed program ends with its copy's code.
  EXPECT_EQ(RunUpdater(FDir / "KivraUpdate_.exe", {"/q"}), installed);
}

TEST_F(RelaunchProgramTest, TheCopyRunsWithTheSameSwitches) {
  const std::string exe = Install("KivraUpdate.exe");
  // The copy inherits standard error; in debug mode its log lines go there,
  // which shows that "/debug" reached it. The first process logs nothing.
  testing::internal::CaptureStderr();
  (void)RunUpdater(exe, {"/q", "/debug"});
  EXPECT_TRUE(fs::exists(FDir / "KivraUpdate_.exe"));
  EXPECT_EQ(ProcessesRunningFrom(FDir.Path()), 0);
  ExpectOneWorkingInstanceLog(testing::internal::GetCapturedStderr());
}

TEST_F(RelaunchProgramTest, OtherNamesWorkDirectly) {
  for (const char* name : {"kivraupdate.exe", "KivraUpdate_.exe", "Updater"}) {
    const std::string exe = Install(std::string("n/") + name);
    (void)RunUpdater(exe, {"/q"});
    EXPECT_EQ(fs::exists(FDir / "n/KivraUpdate_.exe"), std::string(name) == "KivraUpdate_.exe") << name;
    fs::remove_all(FDir / "n");
  }
}

TEST_F(RelaunchProgramTest, ADirectoryNamedLikeTheProgramRelaunchesOnce) {
  const std::string exe = Install("Old KivraUpdate.exe.d/Updater");
  testing::internal::CaptureStderr();
  (void)RunUpdater(exe, {"/q", "/debug"});
  EXPECT_TRUE(fs::exists(FDir / "Old KivraUpdate.exe.d/KivraUpdate_.exe"));
  // The copy, whose path holds the installed name too, must not start itself
  // again: it ran as the working instance, which logs its start and end.
  ExpectOneWorkingInstanceLog(testing::internal::GetCapturedStderr());
  EXPECT_EQ(ProcessesRunningFrom(FDir.Path()), 0);
}
