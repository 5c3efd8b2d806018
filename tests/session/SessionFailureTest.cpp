// Failures from end to end, against real servers: each case is run once as a
// window would run it (an interactive session whose observer records what it
// is shown) and once as a script would (the built program, quietly, judged
// by its exit code and its log). Both must name the same kind of failure and
// the same URL, file or directory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/IniFiles.h"
#include "base/Signing.h"
#include "base/Thread.h"
#include "download/uLocalOptionMng.h"
#include "peers/Peers.h"
#include "session/uUpdateSession.h"
#include "support/uFailureText.h"
#include "session/SessionTestUtil.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "update/uLib.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

using sessiontest::RunBuilt;
using sessiontest::Serve;
using sessiontest::TRecordingView;
using sessiontest::TRun;

class SessionFailureTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(testutil::IsolateSharedMemory(), "");
    fs::copy_file(KIVRA_EXE_PATH, app / "KivraUpdate.exe");
    InstallManifest(nginx.BaseURL() + "update/");
    Previous = SetMessageDialogs({[this](const std::string& text) {
                                    Dialogs.push_back(text);
                                    return TConfirmAnswer::Yes;
                                  },
                                  [this](const std::string& text) { Dialogs.push_back(text); }});
  }
  void TearDown() override {
    (void)SetMessageDialogs(Previous);
    for (const std::string& dir : Mounts) umount2(dir.c_str(), MNT_DETACH);
  }

  void InstallManifest(const std::string& url) {
    WriteFile(app / "KivraUpdate.ini",
              "[Version]\r\nVer=1.0\r\n[RemoteServer]\r\nRemoteURLPath=" + url + "\r\nRemoteIPPath=" + url + "\r\n");
  }
  void Publish(const std::string& manifest) { WriteFile(www / "update/KivraUpdate.ini", manifest); }
  // Signatures required: the key file lists a key of this test's own.
  TSigningKeyPair TrustNewKey() {
    const TSigningKeyPair key = GenerateSigningKeyPair();
    WriteFile(app / "KivraUpdate.keys", key.PublicKey + "\n");
    return key;
  }
  bool Mount(const std::string& dir, const std::string& type, const std::string& options) {
    fs::create_directories(dir);
    if (mount(type == "bind" ? dir.c_str() : "tmpfs", dir.c_str(), type == "bind" ? nullptr : "tmpfs",
              type == "bind" ? MS_BIND : 0, options.c_str()) != 0)
      return false;
    Mounts.insert(Mounts.begin(), dir);
    // A bind mount takes its options only when mounted again.
    return type != "bind" || mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  testutil::TempAppDir app;
  testutil::TempDir www;
  peers::NginxServer nginx{www.Path()};
  std::vector<std::string> Dialogs;
  TMessageDialogs Previous;
  std::vector<std::string> Mounts;
  std::optional<peers::SquidProxy> squid;
};

struct TFailureCase {
  const char* Name;
  // Prepares the servers and files; returns the subject the failure must
  // name (a part of it), or "" to skip the case with a note.
  std::function<std::string(SessionFailureTest&)> Arrange;
  TFailureKind Kind;
  TExitCode Code;
  bool InProcess = true;  // also run as a window would
  bool AsUser = false;    // the built program runs as an unprivileged user
};

void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.Name; }

class FailureCaseTest : public SessionFailureTest, public testing::WithParamInterface<TFailureCase> {};

bool NeedUpdateSet(const std::string& appDir) {
  return TIniFile(appDir + "Options.ini").ReadBool("Kivra", "NeedUpdate", false);
}

}  // namespace

// What each case prepares.
struct Arrangements {
  static std::string NotFoundWithKeys(SessionFailureTest& t) {
    (void)t.TrustNewKey();
    return t.nginx.BaseURL() + "update/KivraUpdate.ini";
  }
  static std::string ClosedPort(SessionFailureTest& t) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peers::FreePort()) + "/update/";
    t.InstallManifest(url);
    return url;
  }
  static std::string ProxyLogin(SessionFailureTest& t) {
    t.Publish("[Version]\r\nVer=2.0\r\n");
    t.squid.emplace("alice", "s3cret");
    auto& squid = t.squid;
    TLocalOptionsMng().SetOptions({TProxyData{"127.0.0.1", "alice", "wrong", squid->AuthPort(), ptHttp, true}, ""});
    return "127.0.0.1:" + std::to_string(squid->AuthPort());
  }
  static std::string BadSignature(SessionFailureTest& t) {
    (void)t.TrustNewKey();
    const std::string manifest = "[Version]\r\nVer=2.0\r\n";
    t.Publish(manifest);
    WriteFile(t.www / "update/KivraUpdate.ini.sig", SignMessage(manifest, GenerateSigningKeyPair().SecretKey) + "\n");
    return t.nginx.BaseURL() + "update/KivraUpdate.ini";
  }
  static std::string BadVersion(SessionFailureTest& t) {
    t.Publish("[Version]\r\nVer=1.8.0.O\r\n");
    return t.nginx.BaseURL() + "update/KivraUpdate.ini";
  }
  static std::string DiskFull(SessionFailureTest& t) {
    if (geteuid() != 0) return "";
    t.Publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=big.bin|2\r\n");
    WriteFile(t.www / "update/big.bin", std::string(2 << 20, 'x'));
    if (!t.Mount(t.app / "~Update", "tmpfs", "size=512k")) return "";
    return "big.bin";
  }
  // The release's entry gives its size: refused before anything is fetched.
  static std::string ReleaseLargerThanTheFreeSpace(SessionFailureTest& t) {
    if (geteuid() != 0) return "";
    t.Publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=big.bin|2||2000000\r\n");
    if (!t.Mount(t.app / "~Update", "tmpfs", "size=512k")) return "";
    return "~Update";
  }
  static std::string ReservedName(SessionFailureTest& t) {
    t.Publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\nF2=~UPDATE/Kivranuf.tmp|2\r\n");
    return t.nginx.BaseURL() + "update/KivraUpdate.ini";
  }
  static std::string ReadOnlyAppDir(SessionFailureTest& t) {
    if (geteuid() != 0) return "";
    t.Publish("[Version]\r\nVer=2.0\r\n");
    if (!t.Mount(t.app.Path(), "bind", "")) return "";
    return fs::path(t.app.Path()).parent_path().string();
  }
  static std::string NotOwnedAppDir(SessionFailureTest& t) {
    if (geteuid() != 0) return "";
    t.Publish("[Version]\r\nVer=2.0\r\n");
    // As installed by root in /opt, run by another user: the directory is
    // root's, mode 0755.
    return fs::path(t.app.Path()).parent_path().string();
  }
};

TEST_P(FailureCaseTest, TheWindowAndTheScriptLearnTheSameCause) {
  const TFailureCase& c = GetParam();
  const std::string subject = c.Arrange(*this);
  if (subject.empty()) GTEST_SKIP() << "needs root to mount or to change user";

  if (c.InProcess) {
    TRecordingView view;
    TUpdateSession session({});
    // As the program does at its start.
    ASSERT_EQ(LoadLocalOptions(session.Options()), TFailure{});
    session.SetObserver(&view);
    session.Start();
    session.Next(false);
    const auto settled = [&] {
      return session.State() == TSessionState::Failure || session.State() == TSessionState::Offer || session.Ended();
    };
    ASSERT_TRUE(Serve(settled));
    // A failure of the download comes after the offer is taken.
    if (session.State() == TSessionState::Offer) {
      session.Next(false);
      ASSERT_TRUE(Serve([&] { return session.State() == TSessionState::Failure || session.Ended(); }));
    }
    const TFailure& failure = session.LastFailure();
    EXPECT_EQ(failure.Kind, c.Kind) << FailureLogText(failure);
    EXPECT_NE(failure.Subject.find(subject), std::string::npos) << FailureLogText(failure);
    EXPECT_EQ(session.ExitCode(), c.Code);
    // The notice and the page show the message of that kind, naming it.
    const std::string message = FailureMessage(failure);
    EXPECT_NE(message.find(failure.Subject), std::string::npos) << message;
    ASSERT_EQ(Dialogs.size(), 1u);
    EXPECT_TRUE(Dialogs[0].starts_with(message)) << Dialogs[0];
    EXPECT_EQ(view.Last.ResultText, message);
    EXPECT_TRUE(view.Last.ResultFailed);
    EXPECT_EQ(view.Last.ResultHeading, FailureHeading(failure));
    session.Next(false);
    EXPECT_TRUE(session.Ended());
    EXPECT_EQ(view.EndedCount, 1);
    session.ReleaseWorkers();
  }

  uid_t uid = 0;
  if (c.AsUser) {
    uid = 65534;  // nobody
    fs::permissions(app.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }
  const TRun run = RunBuilt(app.Path(), {"/q"}, uid);
  EXPECT_EQ(run.Code, static_cast<int>(c.Code)) << run.Log;
  // The log says what failed with the kind's stable word and the thing.
  const std::string word(FailureKindName(c.Kind));
  bool named = false;
  for (std::size_t at = run.Log.find(word); at != std::string::npos; at = run.Log.find(word, at + 1)) {
    const std::size_t lineEnd = run.Log.find('\n', at);
    if (run.Log.substr(at, lineEnd - at).find(subject) != std::string::npos) named = true;
  }
  EXPECT_TRUE(named) << "no line with \"" << word << "\" and \"" << subject << "\" in:\n" << run.Log;
  EXPECT_FALSE(NeedUpdateSet(app.Path()));
}

// Room is checked before the download: the user reads the figures, and
// nothing of the release is fetched.
TEST_F(SessionFailureTest, AReleaseThatCannotFitIsRefusedWithTheFigures) {
  if (Arrangements::ReleaseLargerThanTheFreeSpace(*this).empty()) GTEST_SKIP() << "needs root to mount a tmpfs";
  TRecordingView view;
  TUpdateSession session({});
  session.SetObserver(&view);
  session.Start();
  session.Next(false);
  ASSERT_TRUE(Serve([&] {
    return session.State() == TSessionState::Offer || session.Ended() || session.State() == TSessionState::Failure;
  }));
  session.Next(false);
  ASSERT_EQ(session.State(), TSessionState::Failure);
  const TFailure& failure = session.LastFailure();
  EXPECT_EQ(failure.Subject, app / "~Update");
  // The manifest took a few blocks of the 512 KiB.
  EXPECT_TRUE(failure.Detail.starts_with("needs 2.0 MB on " + (app / "~Update") + ", 5")) << failure.Detail;
  EXPECT_TRUE(failure.Detail.ends_with(" kB free")) << failure.Detail;
  EXPECT_NE(view.Last.ResultText.find(failure.Detail), std::string::npos) << view.Last.ResultText;
  session.ReleaseWorkers();
  nginx.WaitAccessLogLines(1);
  EXPECT_EQ(nginx.RequestedPaths(), std::vector<std::string>{"/update/KivraUpdate.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, FailureCaseTest,
    testing::Values(
        TFailureCase{"ReleaseNotFoundWithKeys", Arrangements::NotFoundWithKeys, TFailureKind::NotFound,
                     TExitCode::Server},
        TFailureCase{"NothingListens", Arrangements::ClosedPort, TFailureKind::ConnectionRefused, TExitCode::Network},
        TFailureCase{"ProxyRefusesTheLogin", Arrangements::ProxyLogin, TFailureKind::ProxyLogin, TExitCode::Network},
        TFailureCase{"SignatureByAnotherKey", Arrangements::BadSignature, TFailureKind::Signature, TExitCode::Trust},
        TFailureCase{"VersionThatIsNoNumber", Arrangements::BadVersion, TFailureKind::BadVersion, TExitCode::Server},
        TFailureCase{"StagingFilesystemFull", Arrangements::DiskFull, TFailureKind::DiskFull, TExitCode::Write},
        TFailureCase{"ReleaseLargerThanTheFreeSpace", Arrangements::ReleaseLargerThanTheFreeSpace,
                     TFailureKind::DiskFull, TExitCode::Write},
        TFailureCase{"ReleaseListingAReservedName", Arrangements::ReservedName, TFailureKind::BadEntry,
                     TExitCode::Server},
        TFailureCase{"ReadOnlyApplicationDirectory", Arrangements::ReadOnlyAppDir, TFailureKind::NoPermission,
                     TExitCode::Write},
        TFailureCase{"ApplicationDirectoryOfAnotherUser", Arrangements::NotOwnedAppDir, TFailureKind::NoPermission,
                     TExitCode::Write, false, true}),
    [](const auto& info) { return std::string(info.param.Name); });
