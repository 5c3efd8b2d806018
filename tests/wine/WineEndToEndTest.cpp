// The Windows programs of build/windows, run under Wine in an application
// directory of their own against the real servers of tests/peers: the
// publisher's output matches the Linux build's byte for byte, a quiet run
// stages a signed release (over http, and over https with the CA file) that
// the host hands to the apply run, a staging run ends with the exit code of
// what happened to it, direct and through each proxy kind, and one updater
// runs at a time without a killed one keeping later starts out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/IniFiles.h"
#include "peers/Peers.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

const std::string WindowsBuildDir = KIVRA_WINDOWS_BUILD_DIR "/";

// The Windows program's view of a Linux path: Wine maps Z: to /.
std::string WinPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

struct TWineRun {
  int Code = -1;
  std::string Output;  // standard output and error
};

// Runs a Windows program under Wine in the tests' prefix to its end. Its
// output goes to a file, not to a pipe: the prefix's own processes, which the
// first program of a run starts, would keep a pipe open after it ended.
TWineRun RunWine(const std::string& exe, const std::vector<std::string>& args, const std::string& logFile) {
  std::vector<std::string> argv{
      "/bin/sh",         "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", logFile, KIVRA_WINE_RUN,
      KIVRA_WINE_PREFIX, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  TWineRun run;
  run.Code = peers::RunProgram(argv);
  run.Output = ReadFile(logFile);
  return run;
}

int RunLinux(const std::vector<std::string>& argv) { return peers::RunProgram(argv); }

class WineEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    // Registered only for a build that names the Windows build: a missing
    // program there is a failure, never a skip.
    for (const char* name : {"KivraUpdate.exe", "Dorvane.exe", "kivra-publish.exe"})
      ASSERT_TRUE(fs::is_regular_file(WindowsBuildDir + name)) << WindowsBuildDir + name << " is missing";
    for (const char* name : {"KivraUpdate.exe", "Dorvane.exe"}) fs::copy_file(WindowsBuildDir + name, app / name);
    fs::copy(KIVRA_SOURCE_DIR "/data/Languages", app / "Languages", fs::copy_options::recursive);

    ASSERT_EQ(RunLinux({KIVRA_PUBLISH_PATH, "--keygen", keys / "publisher"}), 0);
    WriteFile(app / "KivraUpdate.keys", ReadFile(keys / "publisher.pub"));
    WriteFile(release / "a.txt", "new a");
    WriteFile(release / "sub/b.txt", "new b");
    url = nginx.BaseURL() + "update/";
    ASSERT_NO_FATAL_FAILURE(Publish(url, www.Path()));
    PointAt(url);
    WriteFile(app / "a.txt", "old a");
  }

  // The signed release, naming `releaseUrl`, served from wwwDir/update/.
  void Publish(const std::string& releaseUrl, const std::string& wwwDir) {
    ASSERT_EQ(RunLinux({KIVRA_PUBLISH_PATH, "--release", release.Path(), "--version", "2.0", "--mode", "0",
                        "--remote-url", releaseUrl, "--remote-ip-url", releaseUrl, "--sign", keys / "publisher.key"}),
              0);
    fs::copy(release.Path(), fs::path(wwwDir) / "update", fs::copy_options::recursive);
  }
  // The installed version 1.0, whose updates come from `releaseUrl`.
  void PointAt(const std::string& releaseUrl) {
    WriteFile(app / "KivraUpdate.ini",
              "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n[RemoteServer]\r\nRemoteURLPath=" + releaseUrl +
                  "\r\nRemoteIPPath=" + releaseUrl + "\r\n");
  }

  TWineRun Updater(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back("/debug");
    return RunWine(WinPath(app / "KivraUpdate.exe"), all, logs / "updater.log");
  }
  bool NeedUpdate() const { return TIniFile(app / "Options.ini").ReadBool("Kivra", "NeedUpdate", false); }
  void UseProxy(int type, uint16_t port, const std::string& user = "", const std::string& password = "") {
    WriteFile(app / "Options.ini", "[Proxy]\r\nHost=127.0.0.1\r\nPort=" + std::to_string(port) +
                                       "\r\nType=" + std::to_string(type) + "\r\nUserName=" + user +
                                       "\r\nPassWord=" + password + "\r\nAuth=" + (user.empty() ? "0" : "1") + "\r\n");
  }

  testutil::TempDir app, www, release, keys, logs;
  peers::NginxServer nginx{www.Path()};
  std::string url;
};

TEST_F(WineEndToEndTest, PublisherWritesTheLinuxBuildsBytes) {
  testutil::TempDir linuxOut, windowsOut;
  // The same release, previous manifest, key and options; each program names
  // the files its own way. The notes hold blanks and Chinese text.
  const auto args = [&](const std::function<std::string(const std::string&)>& path, const std::string& out) {
    return std::vector<std::string>{"--release",     path(release.Path()),
                                    "--out",         path(out + "KivraUpdate.ini"),
                                    "--previous",    path(release / "KivraUpdate.ini"),
                                    "--sign",        path(keys / "publisher.key"),
                                    "--version",     "2.1",
                                    "--description", "第一行 line",
                                    "--mode",        "2",
                                    "--remote-url",  "http://updates.example/app/"};
  };
  std::vector<std::string> linuxArgs = args([](const std::string& p) { return p; }, linuxOut.Path());
  linuxArgs.insert(linuxArgs.begin(), KIVRA_PUBLISH_PATH);
  const std::vector<std::string> windowsArgs = args(WinPath, windowsOut.Path());
  ASSERT_EQ(RunLinux(linuxArgs), 0);
  const TWineRun run = RunWine(WinPath(WindowsBuildDir + "kivra-publish.exe"), windowsArgs, logs / "publish.log");
  ASSERT_EQ(run.Code, 0) << run.Output;
  const std::string manifest = ReadFile(linuxOut / "KivraUpdate.ini");
  ASSERT_NE(manifest.find("sub\\b.txt|"), std::string::npos) << manifest;
  EXPECT_EQ(ReadFile(windowsOut / "KivraUpdate.ini"), manifest);
  ASSERT_FALSE(ReadFile(linuxOut / "KivraUpdate.ini.sig").empty());
  EXPECT_EQ(ReadFile(windowsOut / "KivraUpdate.ini.sig"), ReadFile(linuxOut / "KivraUpdate.ini.sig"));
}

TEST_F(WineEndToEndTest, QuietRunStagesAndTheHostHandsItToTheApplyRun) {
  const TWineRun quiet = Updater({"/q"});
  EXPECT_EQ(quiet.Code, static_cast<int>(TExitCode::Staged)) << quiet.Output;
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");
  EXPECT_EQ(ReadFile(app / "~Update/sub/b.txt"), "new b");
  EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
  ASSERT_TRUE(NeedUpdate());

  // The host starts "KivraUpdate.exe /s" and ends; the apply run installs
  // mode 0 without a window and starts the host again.
  const TWineRun host = RunWine(WinPath(app / "Dorvane.exe"), {"-debug"}, logs / "host.log");
  EXPECT_EQ(host.Code, 0) << host.Output;
  EXPECT_TRUE(testutil::WaitUntil([&] { return !NeedUpdate() && !fs::exists(app / "~Update"); }, 120000))
      << host.Output << ReadFile(logs / "host.log");
  EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(app / "sub/b.txt"), "new b");
  EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), ReadFile(www / "update/KivraUpdate.ini"));
}

// Wine's Schannel verifies a server only against a CA file it is given (with
// none it trusts any certificate, which a real Windows does not): with the
// tests' CA named in the options the release stages over https, with a CA
// that did not issue the server's certificate the run ends as a network
// failure of kind tls.
TEST_F(WineEndToEndTest, QuietRunStagesOverHttpsOnlyWithTheIssuingCAFile) {
  testutil::TempDir pki, tlsWww;
  const peers::TestCA ca(pki.Path(), "ca"), otherCa(pki.Path(), "other");
  peers::NginxServer tlsNginx(tlsWww.Path(), "", ca.Issue("server"));
  const std::string tlsUrl = "https://localhost:" + std::to_string(tlsNginx.Port()) + "/update/";
  ASSERT_NO_FATAL_FAILURE(Publish(tlsUrl, tlsWww.Path()));
  PointAt(tlsUrl);
  WriteFile(app / "ca.pem", ReadFile(ca.CertFile()));
  WriteFile(app / "other.pem", ReadFile(otherCa.CertFile()));

  WriteFile(app / "Options.ini", "[TLS]\r\nExtraCAFile=other.pem\r\n");
  const TWineRun untrusted = Updater({"/q"});
  EXPECT_EQ(untrusted.Code, static_cast<int>(TExitCode::Network)) << untrusted.Output;
  EXPECT_NE(untrusted.Output.find("tls \"" + tlsUrl), std::string::npos) << untrusted.Output;
  EXPECT_FALSE(NeedUpdate());
  EXPECT_FALSE(fs::exists(app / "~Update/sub/b.txt"));

  WriteFile(app / "Options.ini", "[TLS]\r\nExtraCAFile=ca.pem\r\n");
  const TWineRun trusted = Updater({"/q"});
  EXPECT_EQ(trusted.Code, static_cast<int>(TExitCode::Staged)) << trusted.Output;
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");
  EXPECT_EQ(ReadFile(app / "~Update/sub/b.txt"), "new b");
  EXPECT_TRUE(NeedUpdate());
}

// One updater at a time: while a quiet run waits for a server that never
// finishes its answer, a second start ends at once; once the first is
// killed, it keeps no later start out.
TEST_F(WineEndToEndTest, ASecondStartEndsAtOnceAndAKilledFirstKeepsNoneOut) {
  peers::RawHttpServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "[Version]\r\n",
                                peers::RawHttpServer::kStall);
  PointAt(stalling.BaseURL() + "update/");
  peers::ChildProcess first({"/bin/sh", "-c", "exec \"$@\"", "sh", KIVRA_WINE_RUN, KIVRA_WINE_PREFIX,
                             WinPath(app / "KivraUpdate.exe"), "/q", "/debug"},
                            logs / "first.log");
  // Its working instance holds the guard before it asks for the manifest.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !stalling.RequestLines().empty(); }, 120000))
      << ReadFile(logs / "first.log");

  const TWineRun second = Updater({"/q"});
  EXPECT_EQ(second.Code, static_cast<int>(TExitCode::AnotherInstance)) << second.Output;
  EXPECT_NE(second.Output.find("The updater is already running"), std::string::npos) << second.Output;
  EXPECT_TRUE(first.Running()) << ReadFile(logs / "first.log");

  // The working instance is the copy the installed program started and
  // waits for; killed, it takes the installed program's wait with it.
  const TWineRun kill = RunWine("taskkill", {"/f", "/im", "KivraUpdate_.exe"}, logs / "taskkill.log");
  ASSERT_EQ(kill.Code, 0) << kill.Output;
  ASSERT_TRUE(testutil::WaitUntil([&] { return !first.Running(); }, 60000)) << ReadFile(logs / "first.log");

  PointAt(url);
  const TWineRun third = Updater({"/q"});
  EXPECT_EQ(third.Code, static_cast<int>(TExitCode::Staged)) << third.Output;
  EXPECT_EQ(ReadFile(app / "~Update/sub/b.txt"), "new b");
}

// How a staging run ends, by what stands between it and the release.
struct TStagingCase {
  const char* Name;
  std::function<void(WineEndToEndTest&, std::vector<std::function<std::string()>>&)> Arrange;
  TExitCode Code;
  const char* KindWord;  // the failure kind the log names; "" when staged
};

void PrintTo(const TStagingCase& c, std::ostream* os) { *os << c.Name; }

class WineStagingTest : public WineEndToEndTest, public testing::WithParamInterface<TStagingCase> {
 public:
  using WineEndToEndTest::app;
  using WineEndToEndTest::UseProxy;
  using WineEndToEndTest::www;
};

TEST_P(WineStagingTest, EndsWithTheCodeOfWhatHappened) {
  std::vector<std::function<std::string()>> relayedLogs;  // logs that must name the release's server
  GetParam().Arrange(*this, relayedLogs);
  const TWineRun run = Updater({"/q"});
  EXPECT_EQ(run.Code, static_cast<int>(GetParam().Code)) << run.Output;
  const std::string kind = GetParam().KindWord;
  if (kind.empty()) {
    EXPECT_EQ(ReadFile(app / "~Update/sub/b.txt"), "new b");
    EXPECT_TRUE(NeedUpdate());
  } else {
    EXPECT_NE(run.Output.find(kind), std::string::npos) << run.Output;
    EXPECT_FALSE(NeedUpdate());
  }
  for (const auto& log : relayedLogs) {
    const std::string text = log();
    EXPECT_NE(text.find(std::to_string(nginx.Port())), std::string::npos) << text;
  }
}

// Peers that outlive the arranging function, one set per test process.
std::unique_ptr<peers::SquidProxy> Squid;
std::unique_ptr<peers::DanteProxy> Dante;

INSTANTIATE_TEST_SUITE_P(
    Cases, WineStagingTest,
    testing::Values(TStagingCase{"TamperedFileDirect",
                                 [](WineEndToEndTest& t, auto&) {
                                   WriteFile(static_cast<WineStagingTest&>(t).www / "update/sub/b.txt", "evil b");
                                 },
                                 TExitCode::Trust, "hash-mismatch"},
                    TStagingCase{"SquidWithLogin",
                                 [](WineEndToEndTest& t, auto& logs) {
                                   Squid = std::make_unique<peers::SquidProxy>("alice", "s3cret");
                                   static_cast<WineStagingTest&>(t).UseProxy(1, Squid->AuthPort(), "alice", "s3cret");
                                   logs.push_back([] { return ReadFile(Squid->AccessLogPath()); });
                                 },
                                 TExitCode::Staged, ""},
                    TStagingCase{"SquidRefusesAWrongLogin",
                                 [](WineEndToEndTest& t, auto&) {
                                   Squid = std::make_unique<peers::SquidProxy>("alice", "s3cret");
                                   static_cast<WineStagingTest&>(t).UseProxy(1, Squid->AuthPort(), "alice", "wrong");
                                 },
                                 TExitCode::Network, "proxy-login"},
                    TStagingCase{"TamperedFileThroughSquid",
                                 [](WineEndToEndTest& t, auto&) {
                                   WriteFile(static_cast<WineStagingTest&>(t).www / "update/a.txt", "evil a");
                                   Squid = std::make_unique<peers::SquidProxy>("alice", "s3cret");
                                   static_cast<WineStagingTest&>(t).UseProxy(1, Squid->AuthPort(), "alice", "s3cret");
                                 },
                                 TExitCode::Trust, "hash-mismatch"},
                    TStagingCase{"Socks5WithLogin",
                                 [](WineEndToEndTest& t, auto& logs) {
                                   peers::EnsureSystemUser(peers::SocksAccountUser, peers::SocksAccountPassword);
                                   Dante = std::make_unique<peers::DanteProxy>(true);
                                   static_cast<WineStagingTest&>(t).UseProxy(3, Dante->Port(), peers::SocksAccountUser,
                                                                             peers::SocksAccountPassword);
                                   logs.push_back([] { return Dante->Log(); });
                                 },
                                 TExitCode::Staged, ""}),
    [](const testing::TestParamInfo<TStagingCase>& info) { return std::string(info.param.Name); });

}  // namespace
