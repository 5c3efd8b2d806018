/*
 * Follows a log line from DebugLog to the places it can reach: the line store, standard error in
 * debug mode, the main form's sink and the log file. Lines from worker threads are stored by the
 * main thread, so tests with a worker keep calling CheckSynchronize until it is done. Store, mode
 * and sink belong to the whole process, which is why the fixture resets the log around a test. The
 * log file class is also tested alone, with a clock that the test moves by hand.
 */
#include "support/uVxDbg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/Thread.h"
#include "testlib/TestUtil.h"

namespace {

// The store gets a fixed time, so the tests can compare whole lines including the stamp.
class DebugLogTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetDebugLogForTests();
    DbgLineStore().Now = [] { return std::string("2012-03-03 14:05:09.042"); };
  }
  void TearDown() override { ResetDebugLogForTests(); }

  // Goes through the command line decision, as the program does. The first element stands for the
  // program path, and "/q" is simply an argument that does not switch the mode on.
  static void SetDebugMode(bool on) {
    const char* argv[] = {"KivraUpdate_.exe", on ? "/debug" : "/q"};
    DecideDebugMode(2, argv);
  }
  const TStringList& Lines() { return DbgLineStore().Lines(); }
};

}  // namespace

TEST_F(DebugLogTest, DebugModeSwitches) {
  struct Case {
    std::vector<const char*> args;
    bool on;
  };
  // The whole argument must be /debug or -debug in any letter case, with white space around it
  // ignored. "/q /debug" as a single argument therefore does not count, while "/q", "-debug" as
  // two does.
  const Case cases[] = {
      {{}, false},          {{"/debug"}, true},       {{"/DEBUG"}, true},     {{"-Debug"}, true},
      {{" /debug "}, true}, {{"\t-debug\n"}, true},   {{"--debug"}, false},   {{"/debug:1"}, false},
      {{"debug"}, false},   {{"/q", "-debug"}, true}, {{"/q /debug"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"/opt/app/KivraUpdate_.exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DecideDebugMode(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(DebugMode(), c.on) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  // The program's own path is never examined.
  const char* self[] = {"/debug"};
  DecideDebugMode(1, self);
  EXPECT_FALSE(DebugMode());
}

TEST_F(DebugLogTest, BlankTextsAreDroppedOthersKeepTheirBlanks) {
  SetDebugMode(true);
  testing::internal::CaptureStderr();
  // Blank means nothing but spaces and control characters, so "\x01\x1f " is dropped as well.
  for (const char* blank : {"", " ", "\t\r\n", "\x01\x1f "}) DebugLog(blank);
  DebugLog(" 启动升级程序 ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " 启动升级程序 \n");
  // Of the two blanks after the bracket, the first belongs to the stamp and the second to the
  // text. Standard error gets the text without a stamp.
  EXPECT_EQ(Lines(), TStringList{"[2012-03-03 14:05:09.042]  启动升级程序 "});
}

TEST_F(DebugLogTest, DebuggerOutputOnlyInDebugMode) {
  SetDebugMode(false);
  testing::internal::CaptureStderr();
  DebugLog("line one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Debug mode governs only the output to standard error; the store gets the line in either mode.
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(DebugLogTest, ControlCharactersFromOutsideReachTheTerminalEscaped) {
  // A version text from the server that would clear the screen.
  SetDebugMode(true);
  testing::internal::CaptureStderr();
  DebugLog("Ver: \x1B[2J\x1B]0;owned\x07\tok\r\n");
  // ESC and BEL become visible escapes, while tab, CR and LF pass unchanged. The last line break
  // is the one added after the text.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ver: \\x1B[2J\\x1B]0;owned\\x07\tok\r\n\n");
  // The log keeps the text as it came.
  EXPECT_EQ(Lines().back(), "[2012-03-03 14:05:09.042] Ver: \x1B[2J\x1B]0;owned\x07\tok\r\n");
}

TEST_F(DebugLogTest, TheStampIsLocalTimeWithMilliseconds) {
  // Without a time function the store has to make the stamp itself, so only its form can be
  // checked.
  DbgLineStore().Now = nullptr;
  DebugLog("x");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(Lines()[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] x)"))) << Lines()[0];
}

TEST_F(DebugLogTest, TheStoreIsClearedWholeAtTenThousandLines) {
  // Leaves room for exactly one more line. The 10000th is still kept; the one after it empties the
  // store first and is then the only line, so the count never passes the maximum.
  for (std::size_t i = 0; i < TVxDbgLineStore::MaxLines - 1; ++i) DebugLog("l");
  ASSERT_EQ(Lines().size(), 9999u);
  DebugLog("10000th");
  ASSERT_EQ(Lines().size(), 10000u);
  EXPECT_EQ(Lines().back(), "[2012-03-03 14:05:09.042] 10000th");
  DebugLog("next");
  EXPECT_EQ(Lines(), TStringList{"[2012-03-03 14:05:09.042] next"});
}

TEST_F(DebugLogTest, AWorkerLineIsStoredOnTheMainThreadWhileTheWorkerWaits) {
  std::atomic<bool> stored{false}, storedOnMain{false}, storedBeforeReturn{false}, returned{false};
  DbgLineStore().OnChange = [&] {
    storedOnMain = IsMainThread();
    stored = true;
  };
  // The worker is held in DebugLog until the main thread has stored the line, so the main thread
  // must serve the queue before it joins; joining at once would leave both waiting for each other.
  std::thread worker([&] {
    DebugLog("from worker");
    // Read directly after DebugLog returns, so it is true only if the store had already changed by
    // then.
    storedBeforeReturn = stored.load();
    returned = true;
  });
  // The line is stored by the main thread, and only then does the worker go on.
  while (!returned) CheckSynchronize(100);
  worker.join();
  EXPECT_TRUE(storedOnMain);
  EXPECT_TRUE(storedBeforeReturn);
  EXPECT_EQ(Lines(), TStringList{"[2012-03-03 14:05:09.042] from worker"});
}

TEST_F(DebugLogTest, AnExceptionEscapingAThreadIsLogged) {
  TThread t([] { throw std::runtime_error("no disk"); });
  t.Start();
  // Nothing here calls CheckSynchronize, so the line has to be in the store by the time WaitFor
  // returns.
  t.WaitFor();  // the line is stored before the run counts as ended
  EXPECT_EQ(Lines(), TStringList{"[2012-03-03 14:05:09.042] 线程异常：no disk"});
}

TEST_F(DebugLogTest, StoreSinkAndErrorsInside) {
  TVxDbgLineStore windowStore;
  windowStore.Now = [] { return std::string("T"); };
  int changes = 0;
  windowStore.OnChange = [&] { ++changes; };
  // While this object lives, new lines go to the window's store instead of the program's own.
  auto registration = std::make_unique<TDbgLineStoreRegistration>(windowStore);
  std::vector<std::string> mainForm;
  SetMainFormLogSink([&](const std::string& text) { mainForm.push_back(text); });

  DebugLog("a");
  // With false the line is stored but kept from the main form's sink, which is why only "a"
  // arrives there.
  LogText("b", false);
  EXPECT_EQ(windowStore.Lines(), (TStringList{"[T] a", "[T] b"}));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(mainForm, std::vector<std::string>{"a"});

  // Failures while appending never reach the caller.
  windowStore.OnChange = [] { throw std::runtime_error("memo gone"); };
  SetMainFormLogSink([](const std::string&) { throw std::runtime_error("form gone"); });
  EXPECT_NO_THROW(DebugLog("c"));
  EXPECT_EQ(windowStore.Lines().size(), 3u);

  registration.reset();
  DebugLog("own");
  EXPECT_EQ(Lines(), TStringList{"[2012-03-03 14:05:09.042] own"});
}

// The latest registration receives the lines. When one ends, whichever it is, they must go to the
// one still registered, and after the last to the program's own store.
TEST_F(DebugLogTest, RegistrationsEndingInAnyOrderNeverLeaveAStoreBehind) {
  // The second window closes first, then the first; and the other way round.
  for (const bool firstGoesFirst : {false, true}) {
    ResetDebugLogForTests();
    DbgLineStore().Now = [] { return std::string("S"); };
    auto first = std::make_unique<TVxDbgLineStore>();
    auto second = std::make_unique<TVxDbgLineStore>();
    first->Now = second->Now = [] { return std::string("W"); };
    auto firstReg = std::make_unique<TDbgLineStoreRegistration>(*first);
    auto secondReg = std::make_unique<TDbgLineStoreRegistration>(*second);
    DebugLog("to second");
    EXPECT_EQ(second->Lines().size(), 1u);
    EXPECT_TRUE(first->Lines().empty());

    auto& goesFirst = firstGoesFirst ? firstReg : secondReg;
    auto& goesFirstStore = firstGoesFirst ? first : second;
    auto& staysStore = firstGoesFirst ? second : first;
    // The registration ends before its store is destroyed, since it refers to that store. The line
    // after it would reach a dead object if the ended registration were still in use.
    goesFirst.reset();
    goesFirstStore.reset();  // the window and its store are gone
    DebugLog("to the one left");
    ASSERT_FALSE(staysStore->Lines().empty()) << firstGoesFirst;
    EXPECT_EQ(staysStore->Lines().back(), "[W] to the one left") << firstGoesFirst;

    // One of the two is already empty; resetting it again does nothing, so the same code serves
    // both orders.
    firstReg.reset();
    secondReg.reset();
    first.reset();
    second.reset();
    DebugLog("own");
    EXPECT_EQ(Lines(), TStringList{"[S] own"}) << firstGoesFirst;
  }
}

namespace {

// A line break at the end of the file gives no extra empty line, so the count equals the number of
// entries.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(testutil::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(DebugLogTest, EveryLineGoesToTheLogFileInTheStateDirectoryAlsoWithoutDebugMode) {
  testutil::TempDir state;
  // Points the state directory into the temporary one before the file is started, so the test does
  // not write to the user's own log.
  testutil::ScopedEnv stateHome("XDG_STATE_HOME", state.Path());
  EXPECT_EQ(DebugLogFilePath(), state / "KivraUpdate/KivraUpdate.log");
  StartDebugLogFile();
  SetDebugMode(false);
  testing::internal::CaptureStderr();

  DebugLog("启动升级程序");
  DebugLog(" \t ");
  DebugLog("Ver: \x1B[2J ok");  // a terminal that shows the file must not obey it
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    DebugLog("from worker");
    returned = true;
  });
  while (!returned) CheckSynchronize(100);
  worker.join();
  SetDebugLogFile("");
  DebugLog("after the file was let go");

  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The file's lines carry the process number after the time. The brackets are escaped because the
  // whole is used as a regular expression.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)" + std::to_string(getpid()) + R"(\] )";
  const std::vector<std::string> lines = FileLines(state / "KivraUpdate/KivraUpdate.log");
  // These are patterns too: the second matches the visible text \x1B[2J. Three entries remain of
  // the five calls, as the blank one is dropped and the last comes after the file was let go.
  const std::vector<std::string> texts{"启动升级程序", R"(Ver: \\x1B\[2J ok)", "from worker"};
  ASSERT_EQ(lines.size(), texts.size()) << testutil::ReadFile(state / "KivraUpdate/KivraUpdate.log");
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + texts[i]))) << lines[i];
}

TEST(DebugLogFile, AFileThatCannotBeWrittenIsReportedOnceAndTriedAgainASecondLater) {
  testutil::TempDir dir;
  // A plain file where a directory is needed makes creating the log's directory fail.
  testutil::WriteFile(dir / "state", "a file where the directory belongs");
  const std::string path = dir / "state/KivraUpdate/KivraUpdate.log";
  TDebugLogFile log(path);
  // Time moves only when the test changes this variable, so the waiting period can be checked to
  // the millisecond without sleeping.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  log.Clock = [&] { return now; };
  log.Now = [] { return std::string("T"); };
  std::vector<std::string> reports;
  log.OnFailure = [&](const std::string& message) { reports.push_back(message); };

  // The three writes share one instant: the first fails and is reported, the others fall into the
  // waiting period and are dropped silently.
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(log.Write("lost"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("\"" + dir / "state/KivraUpdate\""), std::string::npos) << reports[0];

  // Cleared, but not tried again before a second has passed since the failure.
  std::filesystem::remove(dir / "state");
  // One millisecond short of the waiting period no attempt is made, although the obstacle is gone;
  // the step below reaches it exactly, and that is enough.
  now += TDebugLogFile::RetryAfter - std::chrono::milliseconds(1);
  log.Write("still lost");
  EXPECT_FALSE(std::filesystem::exists(path));
  now += std::chrono::milliseconds(1);
  log.Write("back");
  log.Write("on");
  // Lines lost in the meantime are not written later; the file starts with the first line after
  // recovery.
  EXPECT_EQ(FileLines(path), (std::vector<std::string>{"[T] [" + std::to_string(getpid()) + "] back",
                                                       "[T] [" + std::to_string(getpid()) + "] on"}));
  EXPECT_EQ(reports.size(), 1u);

  // Without a handler the one report goes to standard error.
  TDebugLogFile unwritable(dir / "file-as-dir/x.log");
  testutil::WriteFile(dir / "file-as-dir", "x");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) unwritable.Write("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("KivraUpdate: the log file cannot be written")) << err;
}
