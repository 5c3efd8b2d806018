// How runs end: the built program started as a scheduler or the host
// application starts it, judged by its exit code, what it leaves behind and
// whether it ends at all. None of these runs may touch the display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "peers/Peers.h"
#include "session/SessionTestUtil.h"
#include "session/uUpdateSession.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "update/uUpdateFiles.h"

namespace fs = std::filesystem;
using sessiontest::RunBuilt;
using sessiontest::Serve;
using sessiontest::TRecordingView;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

class SessionOutcomeTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(testutil::IsolateSharedMemory(), "");
    fs::copy_file(KIVRA_EXE_PATH, app / "KivraUpdate.exe");
    const std::string url = nginx.BaseURL() + "update/";
    WriteFile(app / "KivraUpdate.ini",
              "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n[RemoteServer]\r\nRemoteURLPath=" + url +
                  "\r\nRemoteIPPath=" + url + "\r\n");
    WriteFile(app / "a.txt", "old a");
    WriteFile(www / "update/a.txt", "new a");
    // The host application stands in as a script that notes its start.
    WriteFile(app / "Dorvane.exe", "#!/bin/sh\n: > '" + app / "host-started" + "'\n");
    fs::permissions(app / "Dorvane.exe", fs::perms::owner_all);
  }
  void Publish(const std::string& version, int mode = 0) {
    WriteFile(www / "update/KivraUpdate.ini", "[Version]\r\nVer=" + version + "\r\n[Files]\r\nF1=a.txt|" + version +
                                                  "\r\n[UpdateMode]\r\nValue=" + std::to_string(mode) + "\r\n");
  }
  bool NeedUpdate() const { return TIniFile(app / "Options.ini").ReadBool("Kivra", "NeedUpdate", false); }

  testutil::TempAppDir app;
  testutil::TempDir www;
  peers::NginxServer nginx{www.Path()};
};

}  // namespace

// A quiet check, then the hand-over: each run returns what it did.
TEST_F(SessionOutcomeTest, QuietRunsAndHiddenInstallsReturnWhatTheyDid) {
  Publish("1.0");
  EXPECT_EQ(RunBuilt(app.Path(), {"/q"}).Code, static_cast<int>(TExitCode::UpToDate));
  EXPECT_FALSE(NeedUpdate());

  Publish("2.0");
  const auto staged = RunBuilt(app.Path(), {"/q"});
  EXPECT_EQ(staged.Code, static_cast<int>(TExitCode::Staged)) << staged.Log;
  EXPECT_TRUE(NeedUpdate());
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");

  const auto installed = RunBuilt(app.Path(), {"/s"});
  EXPECT_EQ(installed.Code, static_cast<int>(TExitCode::Installed)) << installed.Log;
  EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
  EXPECT_FALSE(NeedUpdate());
  EXPECT_TRUE(Serve([&] { return fs::exists(app / "host-started"); }));
}

// A quiet check that fails before any download must still end, with its
// code: the session's end is a state, not a window that closes.
TEST_F(SessionOutcomeTest, QuietChecksThatFailBeforeAnyDownloadEnd) {
  Publish("2.0");
  // Keys required, none usable.
  WriteFile(app / "KivraUpdate.keys", "# no key here\nnot-a-key\n");
  auto run = RunBuilt(app.Path(), {"/q"});
  EXPECT_EQ(run.Code, static_cast<int>(TExitCode::Trust)) << run.Log;
  EXPECT_NE(run.Log.find("no-trusted-key"), std::string::npos) << run.Log;
  fs::remove(app / "KivraUpdate.keys");

  // An installed manifest past the cap of manifests that Options.ini sets.
  TIniFile(app / "Options.ini").WriteString("Kivra", "MaxManifestBytes", "1048576");
  fs::resize_file(app / "KivraUpdate.ini", 2 << 20);
  run = RunBuilt(app.Path(), {"/q"});
  EXPECT_EQ(run.Code, static_cast<int>(TExitCode::Write)) << run.Log;
  EXPECT_TRUE(run.Log.ends_with("退出升级程序\n")) << run.Log;
  EXPECT_FALSE(NeedUpdate());
}

// A run that needs a window and has no display says so and ends; a later
// quiet run is not kept out by it.
TEST_F(SessionOutcomeTest, AWindowWithoutADisplayEndsAtOnceWithItsCode) {
  Publish("2.0", 1);
  auto run = RunBuilt(app.Path(), {}, 0, "");
  EXPECT_EQ(run.Code, static_cast<int>(TExitCode::Usage)) << run.Log;
  EXPECT_NE(run.Log.find("/q"), std::string::npos) << run.Log;  // the message names the way out

  ASSERT_EQ(RunBuilt(app.Path(), {"/q"}).Code, static_cast<int>(TExitCode::Staged));
  // Apply mode 1 asks the user: without a display nothing is installed and
  // the release keeps waiting.
  run = RunBuilt(app.Path(), {"/s"}, 0, "");
  EXPECT_EQ(run.Code, static_cast<int>(TExitCode::Usage)) << run.Log;
  EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
  EXPECT_TRUE(NeedUpdate());
  EXPECT_TRUE(fs::exists(app / "~Update/a.txt"));
}

// The session's outcome as a view sees it: cancelling before any result is
// a decline, and the view is told the end once.
TEST_F(SessionOutcomeTest, CancelOnTheWelcomePageIsADecline) {
  TRecordingView view;
  TUpdateSession session({});
  session.SetObserver(&view);
  session.Start();
  EXPECT_EQ(view.States, std::vector<TSessionState>{TSessionState::Welcome});
  session.Cancel();
  EXPECT_TRUE(session.Ended());
  EXPECT_EQ(session.ExitCode(), TExitCode::Declined);
  EXPECT_EQ(view.EndedCount, 1);
  session.Close();  // a second close changes nothing
  EXPECT_EQ(view.EndedCount, 1);
}
