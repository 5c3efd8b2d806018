/*
 * Runs the download thread against local HTTP servers and checks the order of its events, the
 * files left on disk and the requests made. Make builds a thread whose handlers record into one
 * shared EventLog and count calls with a wrong sender or off the main thread. Transfers happen on
 * the worker, while the handlers run on the main thread when it pumps or waits for the thread, so
 * a test has to do one of these to see queued events. DoStop is the exception: it raises cancel
 * within the call. The number of parallel transfers comes from the environment, and the expected
 * events are the same for either setting.
 */
#include "download/uVxDownloadThd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "download/DownloadTestUtil.h"

using dltest::EventLog;
using dltest::PumpUntil;
using dltest::Record;
using testutil::WriteFile;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

class DownloadThread : public ::testing::Test {
 protected:
  // The debug log is shared by the whole process and LogHas searches all of it, so lines of
  // another test could satisfy a check.
  void SetUp() override { ResetDebugLogForTests(); }
  void TearDown() override { ResetDebugLogForTests(); }

  // A thread on the release directory whose handlers record each event with
  // its sender and thread checked.
  std::unique_ptr<TVxDownloadThd> Make(const V& files, const std::string& base = "") {
    auto t = std::make_unique<TVxDownloadThd>();
    t->SetRemoteURLPath(base.empty() ? rel.Base() : base);
    t->SetLocalDir(rel.LocalDir());
    t->FileList() = files;
    t->SetMaxParallelTransfers(dltest::TransfersAtOnce());
    // Has to come before the wrapping below, which takes over whatever handler is installed at
    // that moment.
    Record(*t, events);
    // The handlers keep the plain pointer because t is moved out to the caller; the thread object
    // itself stays at its address.
    TVxDownloadThd* self = t.get();
    auto wrap = [this, self](TNotifyEvent& ev) {
      // The init capture copies the recorder before the assignment replaces it, so the new handler
      // calls the old one and not itself.
      ev = [this, self, inner = ev](TObject* sender) {
        if (sender != self) ++wrongSender;
        if (!IsMainThread()) ++offMain;
        inner(sender);
      };
    };
    for (TNotifyEvent* ev : {&t->OnDownloadStartFiles, &t->OnDownloadStart, &t->OnDownloadDone, &t->OnDownloadFailure,
                             &t->OnDownloadCancel, &t->OnAllFilesDownloadDone})
      wrap(*ev);
    return t;
  }

  void Run(TVxDownloadThd& t) {
    t.Start();
    // A failed assertion leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(PumpUntil([&] { return t.Finished(); }));
  }

  // Not a hook of the test framework: a test calls it as its last step, once no more events are
  // expected.
  void TearDownChecks() {
    EXPECT_EQ(wrongSender, 0);
    EXPECT_EQ(offMain, 0);
  }

  // Handlers write to these members. The threads are locals of the test bodies and so are
  // destroyed first.
  dltest::Release rel;
  EventLog events;
  int wrongSender = 0, offMain = 0;
};

// With nothing to transfer the run still reports its beginning and its successful end.
TEST_F(DownloadThread, EmptyListOnTheMainThread) {
  auto t = Make({});
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"startfiles", "alldone"}));
  TearDownChecks();
}

TEST_F(DownloadThread, EventsInOrderOnceEachAndTheListStopsAtA404) {
  rel.Put("a.exe", "A");
  rel.Put("c.dat", "C");
  rel.Put("sub/d.txt", "D");
  // The backslash in a list entry becomes a slash in the URL and a subdirectory on disk, while
  // TaskName gives just the file name, hence "start:d.txt".
  auto t = Make({"sub\\d.txt", "a.exe", "b.dll", "c.dat"});
  // The failure reaches the main thread as a value, as the worker made it.
  TFailure atFailure;
  // Reads the failure inside the handler, on the main thread, and then passes the event on to the
  // recorder.
  t->OnDownloadFailure = [&, inner = t->OnDownloadFailure](TObject* s) {
    atFailure = t->LastFileFailure();
    inner(s);
  };
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:d.txt", "done:d.txt", "start:a.exe", "done:a.exe", "start:b.dll",
                                "failure:b.dll"}));
  EXPECT_EQ(atFailure, (TFailure{TFailureKind::NotFound, rel.Base() + "b.dll", 404, "HTTP/1.1 404 Not Found"}));
  rel.nginx.WaitAccessLogLines(3);
  // The run got as far as index 2. One at a time, exactly the first three paths are requested;
  // with two or more at once c.dat lies within reach and may be requested too, though it raises no
  // event.
  dltest::ExpectRequested(rel.nginx.RequestedPaths(),
                          {"/update/sub/d.txt", "/update/a.exe", "/update/b.dll", "/update/c.dat"}, 2);
  EXPECT_EQ(rel.Local("sub/d.txt"), "D");
  TearDownChecks();
}

TEST_F(DownloadThread, PropertiesAreCopiedWhenTheRunBegins) {
  rel.Put("a", "A");
  auto t = Make({"a"});
  t->SetProxyType(static_cast<TVxProxyType>(9));
  auto inner = t->OnDownloadStartFiles;
  t->OnDownloadStartFiles = [&](TObject* s) {
    inner(s);
    // Changes once the run has begun have no effect on it.
    t->FileList().push_back("missing");
    t->SetRemoteURLPath("http://127.0.0.1:1/");
  };
  Run(*t);
  // Had the run seen the later changes, "a" would have been sought on another port or "missing"
  // would have been started.
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "done:a", "alldone"}));
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. The refused file must not appear under
// its final name.
TEST_F(DownloadThread, MaxFileSizeReachesTheDownloader) {
  rel.Put("small", std::string(1000, 's'));
  rel.Put("big", std::string(1001, 'b'));
  auto t = Make({"small", "big"});
  EXPECT_EQ(t->MaxFileSize(), 0);
  t->SetMaxFileSize(1000);
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:small", "done:small", "start:big", "failure:big"}));
  EXPECT_EQ(rel.Local("small"), std::string(1000, 's'));
  EXPECT_FALSE(fs::exists(rel.local / "big"));
  TearDownChecks();
}

TEST_F(DownloadThread, AcceptFileReachesTheDownloaderAndRunsOnTheWorker) {
  rel.Put("a", "A");
  auto t = Make({"a"});
  // Atomic because the callback runs on the worker while the test reads the counters on the main
  // thread.
  std::atomic<int> calls{0}, onMain{0};
  // A non-empty result refuses the file and becomes the logged error text. Quoting the temporary
  // file's content in it proves that the data was complete and readable at the time of the call.
  t->SetAcceptFile([&](const std::string& name, const std::string& temp) -> std::string {
    ++calls;
    if (IsMainThread()) ++onMain;
    return name + " refused: " + testutil::ReadFile(temp);
  });
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "failure:a"}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(onMain.load(), 0);
  EXPECT_TRUE(dltest::LogHas("错误：a refused: A"));
  // Neither the final name nor the temporary file may remain after a refusal.
  EXPECT_TRUE(dltest::DirNames(rel.LocalDir()).empty());
  TearDownChecks();
}

TEST_F(DownloadThread, StartingTwiceFetchesNothing) {
  rel.Put("a", "A");
  auto t = Make({"a"});
  Run(*t);
  const auto first = events.Events();
  t->Start();
  // A second run, had it begun, would have ended and raised its events by now.
  t->WaitFor();
  EXPECT_EQ(events.Events(), first);
  EXPECT_EQ(rel.nginx.WaitAccessLogLines(1).size(), 1u);
}

// A stop before Start is not remembered: cancel is raised and the later run completes. After Start
// the stop does count, as AStopBeforeTheRunHasBegunEndsIt shows.
TEST_F(DownloadThread, StopBeforeStartRaisesCancelAtOnceAndLeavesTheRunAlone) {
  rel.Put("a", "A");
  auto t = Make({"a"});
  t->DoStop();
  EXPECT_EQ(events.Events(), (V{"cancel"}));
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"cancel", "startfiles", "start:a", "done:a", "alldone"}));
  TearDownChecks();
}

TEST_F(DownloadThread, StopDuringATransferFromTheMainThread) {
  WriteFile(rel.www / "a", "A");
  WriteFile(rel.www / "slow/big.bin", std::string(8 * 1024 * 1024, 'b'));
  WriteFile(rel.www / "c", "C");
  peers::TcpTap tap(rel.nginx.Port());
  auto t = Make({"a", "slow\\big.bin", "c"}, dltest::BaseURLOf(tap));
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return events.Events().size() == 4; }));  // start:big.bin
  // The start event can arrive before the request has gone out. Without this wait the stop might
  // come first, and the server would have no request for big.bin to log.
  ASSERT_TRUE(PumpUntil([&] { return dltest::Requested(tap, "/slow/big.bin"); }));
  t->DoStop();
  // Cancel is raised within the call.
  EXPECT_EQ(events.Events().back(), "cancel");
  ASSERT_TRUE(PumpUntil([&] { return t->Finished(); }, 5000));
  // Cancel comes from the DoStop call itself; the failure follows once the worker has broken off
  // the transfer and the main thread pumps again.
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "done:a", "start:big.bin", "cancel", "failure:big.bin"}));
  EXPECT_TRUE(dltest::DirNames(rel.local / "slow").empty());
  rel.nginx.WaitAccessLogLines(2);
  dltest::ExpectRequested(rel.nginx.RequestedPaths(), {"/a", "/slow/big.bin", "/c"}, 1);
  TearDownChecks();
}

TEST_F(DownloadThread, AStopBeforeTheRunHasBegunEndsIt) {
  // Eight times SlowRate, so the file cannot complete before the stop takes effect.
  WriteFile(rel.www / "slow/big.bin", std::string(8 * peers::NginxServer::SlowRate, 'b'));
  WriteFile(rel.www / "c", "C");
  auto t = Make({"slow\\big.bin", "c"}, rel.nginx.BaseURL());
  // The worker has not begun: it has not even raised its first event.
  t->Start();
  t->DoStop();
  ASSERT_TRUE(PumpUntil([&] { return t->Finished(); }));
  // Nothing was pumped between Start and DoStop, so cancel precedes even "startfiles". The first
  // file is still announced and then fails, and "c" is never started.
  EXPECT_EQ(events.Events(), (V{"cancel", "startfiles", "start:big.bin", "failure:big.bin"}));
  EXPECT_TRUE(dltest::DirNames(rel.local / "slow").empty());
  TearDownChecks();
}

TEST_F(DownloadThread, StopFromInsideAHandlerDuringTheLastFile) {
  rel.Put("a", "A");
  rel.Put("b", "B");
  auto t = Make({"a", "b"});
  auto inner = t->OnDownloadStart;
  t->OnDownloadStart = [&](TObject* s) {
    inner(s);
    if (t->TaskName() == "b") {
      // Cancel is raised from within the running start handler, so it is logged before "stop
      // returned". Although "b" is the last file, the run ends with its failure and without
      // "alldone".
      t->DoStop();
      events.Add("stop returned");
    }
  };
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a", "done:a", "start:b", "cancel", "stop returned", "failure:b"}));
  TearDownChecks();
}

TEST_F(DownloadThread, AStopFromAHandlerEndsTheRunThoughLaterFilesArrivedMeanwhile) {
  V files;
  for (int i = 0; i < 10; ++i) {
    files.push_back("f" + std::to_string(i));
    rel.Put(files.back(), "content " + files.back());
  }
  auto t = Make(files);
  // Side by side, the run goes on while the first start is handled: every
  // file arrives and waits staged, its events handed over behind it.
  const auto allStaged = [&] {
    std::size_t staged = 0;
    // Staged files carry a leading dot before their name, so this prefix test counts ".f0..." but
    // not a finished "f0".
    for (const auto& e : fs::directory_iterator(rel.LocalDir()))
      if (e.path().filename().string().rfind(".f", 0) == 0) ++staged;
    return staged == files.size();
  };
  auto start = t->OnDownloadStart;
  t->OnDownloadStart = [&](TObject* s) {
    start(s);
    // Holding the main thread here lets all ten files arrive. With one transfer at a time the
    // later files would not come while f0 is being handled, and the loop would never end.
    if (t->TaskName() == "f0" && dltest::TransfersAtOnce() > 1)
      while (!allStaged()) std::this_thread::yield();
  };
  auto done = t->OnDownloadDone;
  t->OnDownloadDone = [&](TObject* s) {
    done(s);
    // The stop falls between two files: f0 has been reported done and f1 not yet started, so no
    // failure event follows.
    t->DoStop();
  };
  Run(*t);
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:f0", "done:f0", "cancel"}));
  // Only the file told done is in place, and nothing staged is left.
  EXPECT_EQ(dltest::DirNames(rel.LocalDir()), (V{"f0"}));
  TearDownChecks();
}

TEST_F(DownloadThread, StopWhileTheStartOfTheRunIsHandledEndsTheRun) {
  rel.Put("a", "A");
  rel.Put("b", "B");
  auto t = Make({"a", "b"});
  auto inner = t->OnDownloadStartFiles;
  t->OnDownloadStartFiles = [&](TObject* s) {
    inner(s);
    t->DoStop();
  };
  Run(*t);
  // Whether "a" still gets its start is left open. The fixed points are that cancel comes second,
  // that "b" is not started and that the run does not end as complete.
  const V ev = events.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1], "cancel");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "alldone"), 0) << ::testing::PrintToString(ev);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "start:b"), 0) << ::testing::PrintToString(ev);
  TearDownChecks();
}

TEST_F(DownloadThread, DestroyingARunningThreadWaitsAndNothingArrivesAfterwards) {
  // Half of SlowRate per file keeps the transfer going long enough for the destructor to meet a
  // running thread, yet lets both files finish soon.
  WriteFile(rel.www / "slow/a.bin", std::string(peers::NginxServer::SlowRate / 2, 'a'));
  WriteFile(rel.www / "slow/b.bin", std::string(peers::NginxServer::SlowRate / 2, 'b'));
  std::atomic<int> count{0};
  {
    auto t = Make({"slow\\a.bin", "slow\\b.bin"}, rel.nginx.BaseURL());
    // Captured by value: the handler runs during t's destruction.
    t->OnDownloadDone = [&count, inner = t->OnDownloadDone](TObject* s) {
      ++count;
      inner(s);
    };
    t->Start();
    ASSERT_TRUE(PumpUntil([&] { return !events.Events().empty(); }));
    ASSERT_FALSE(t->Finished());
    // t is destroyed here while the first file still transfers.
  }
  // Destruction does not cancel: it waits for the whole list and still delivers the outstanding
  // events, on the main thread as the checks below confirm.
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:a.bin", "done:a.bin", "start:b.bin", "done:b.bin", "alldone"}));
  EXPECT_EQ(count.load(), 2);
  EXPECT_FALSE(CheckSynchronize(0));  // the run has ended: nothing is or will be queued
  EXPECT_EQ(events.Events().size(), 6u);
  TearDownChecks();
}

TEST_F(DownloadThread, StopEndsAStalledTransfer) {
  // Promises 5000 bytes, sends two and then goes silent, so the transfer neither completes nor is
  // closed by the server.
  peers::RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", "xx", peers::RawHttpServer::kStall);
  auto t = Make({"s.bin"}, raw.BaseURL());
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return events.Events().size() == 2; }));
  // Makes sure the stop meets a transfer that is under way and not one about to connect.
  ASSERT_TRUE(PumpUntil([&] { return raw.RequestLines().size() == 1; }));
  t->DoStop();
  // The stalled transfer alone would last the low-speed time.
  ASSERT_TRUE(PumpUntil([&] { return t->Finished(); }));
  EXPECT_EQ(events.Events(), (V{"startfiles", "start:s.bin", "cancel", "failure:s.bin"}));
  EXPECT_TRUE(dltest::LogMentions("错误：")) << ::testing::PrintToString(dltest::LogTexts());
}

TEST_F(DownloadThread, HandlerErrorBecomesAFailureOfTheFile) {
  rel.Put("a", "A");
  rel.Put("b", "B");
  rel.Put("c", "C");
  // Long enough at the slow rate for the files after it to arrive meanwhile.
  WriteFile(rel.www / "slow/m.bin", std::string(2 * peers::NginxServer::SlowRate, 'm'));
  const V afterSlow = {"slow\\m.bin", "update\\b", "update\\c"};
  // Side by side, the done event of a file, the start of the next and the
  // whole of each file that arrived meanwhile are handed over together: an
  // error in any of them still fails its own file.
  const struct {
    std::string throwAt;
    V events;
    // Used by the cases that name no list of their own.
    V files = {"a", "b"};
  } cases[] = {
      {"start:a", {"startfiles", "start:a", "failure:a"}},
      {"done:a", {"startfiles", "start:a", "done:a", "failure:a"}},
      {"start:b", {"startfiles", "start:a", "done:a", "start:b", "failure:b"}},
      {"done:b", {"startfiles", "start:m.bin", "done:m.bin", "start:b", "done:b", "failure:b"}, afterSlow},
      {"start:c", {"startfiles", "start:m.bin", "done:m.bin", "start:b", "done:b", "start:c", "failure:c"}, afterSlow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throwAt);
    ResetDebugLogForTests();
    events.Clear();
    // The entries of afterSlow carry their directories, so they start from the server's root; the
    // others use the release directory.
    auto t = Make(c.files, c.files == afterSlow ? rel.nginx.BaseURL() : "");
    for (TNotifyEvent* ev : {&t->OnDownloadStart, &t->OnDownloadDone})
      *ev = [&, inner = *ev](TObject* s) {
        inner(s);
        // Thrown after the recorder has run, so the event that fails is itself in the log. The
        // error then crosses from the main thread back to the worker.
        if (events.Events().back() == c.throwAt) throw std::runtime_error("no room for " + t->TaskName());
      };
    Run(*t);
    // An error in a done handler gives both "done:a" and "failure:a", and no later file is
    // started.
    EXPECT_EQ(events.Events(), c.events);
    EXPECT_TRUE(dltest::LogHas("错误：no room for " + c.throwAt.substr(c.throwAt.find(':') + 1)));
    // The exception was turned into a failure of the file and did not escape from the thread.
    EXPECT_EQ(t->FatalException(), nullptr);
  }
}

}  // namespace
