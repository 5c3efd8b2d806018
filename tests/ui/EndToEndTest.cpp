// The built program in an application directory of its own, started without
// a display: a quiet run stages the release, an apply run installs it, direct
// and through each proxy kind of Options.ini.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <QTest>

#include "base/Failure.h"
#include "base/IniFiles.h"
#include "ui/BuiltProgram.h"
#include "download/uLocalOptionMng.h"
#include "peers/Peers.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

using testutil::ProcessesRunningFrom;

// Sets up an installed version 1.0 and a web server offering 2.0, then drives the real program
// through staging and installing. The proxy tests change only the options before calling
// QuietThenApply, and afterwards look in the proxy's log for proof that the traffic went through
// it.
class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    // Must precede the first start of the program, because a child takes its mount namespace from
    // the thread that starts it.
    ASSERT_EQ(testutil::IsolateSharedMemory(), "");
    fs::copy_file(KIVRA_EXE_PATH, app / "KivraUpdate.exe");
    WriteFile(app / "Dorvane.exe", "#!/bin/sh\nprintf 'host:%s' \"$*\" > '" + app / "host.part" + "'\nmv '" +
                                       app / "host.part" + "' '" + app / "host.txt" + "'\n");
    // WriteFile creates a plain file, so the script needs execute permission before it can be
    // started.
    fs::permissions(app / "Dorvane.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The release lists a.txt as 2 against the installed 1, and sub\b.txt is new, so both must be
    // fetched.
    WriteFile(www / "update/KivraUpdate.ini", "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\nF2=sub\\b.txt|1\r\n");
    WriteFile(www / "update/a.txt", "new a");
    WriteFile(www / "update/sub/b.txt", "new b");
    // Both base URLs by address: a SOCKS 4 proxy takes the address URL.
    const std::string url = nginx.BaseURL() + "update/";
    WriteFile(app / "KivraUpdate.ini",
              "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n[RemoteServer]\r\nRemoteURLPath=" + url +
                  "\r\nRemoteIPPath=" + url + "\r\n");
    WriteFile(app / "a.txt", "old a");
  }

  std::string Run(const std::vector<std::string>& args, int* exitCode = nullptr) {
    return builtprogram::Run(app.Path(), args, exitCode);
  }
  bool NeedUpdate() const { return builtprogram::NeedUpdate(app.Path()); }

  // A quiet run stages the release; an apply run installs it and starts the
  // host application.
  void QuietThenApply() {
    int code = -1;
    const std::string quietLog = Run({"/q"}, &code);
    // The installed program ends with its working copy's code.
    EXPECT_EQ(code, static_cast<int>(TExitCode::Staged));
    EXPECT_NE(quietLog.find("升级文件下载完成！在主程序下次启动时更新软件版本"), std::string::npos) << quietLog;
    EXPECT_TRUE(quietLog.ends_with("退出升级程序\n")) << quietLog;
    EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");
    EXPECT_EQ(ReadFile(app / "~Update/sub/b.txt"), "new b");
    // Staging must leave the installed file untouched until the apply run.
    EXPECT_EQ(ReadFile(app / "a.txt"), "old a");
    EXPECT_TRUE(NeedUpdate());

    const std::string applyLog = Run({"/s"}, &code);
    EXPECT_EQ(code, static_cast<int>(TExitCode::Installed));
    EXPECT_NE(applyLog.find("本地文件更新成功完成！"), std::string::npos) << applyLog;
    EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(app / "sub/b.txt"), "new b");
    // The release's list replaces the installed one, and it has no [RemoteServer] section, so
    // another pass needs the old file written again.
    EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), ReadFile(www / "update/KivraUpdate.ini"));
    EXPECT_FALSE(NeedUpdate());
    EXPECT_FALSE(fs::exists(app / "~Update"));
    // Run does not wait for the host application: a script's process runs the shell's executable,
    // which lies outside the application directory, so the lookup by path misses it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(app / "host.txt"); }, 20000));
    EXPECT_EQ(ReadFile(app / "host.txt"), "host:-debug");
  }

  void UseProxy(TVxProxyType type, uint16_t port) {
    // `app` is this process's application directory too, so the options saved here are those the
    // started program reads.
    TLocalOptionsMng().SetOptions({TProxyData{"127.0.0.1", "", "", port, type, false}, ""});
  }

  testutil::TempAppDir app;  // the test's own view of Options.ini
  testutil::TempDir www;
  // Declared after `www`, whose path it needs, and therefore stopped before that directory is
  // removed.
  peers::NginxServer nginx{www.Path()};
};

TEST_F(EndToEndTest, QuietRunStagesAndApplyRunInstallsDirectly) {
  QuietThenApply();
  // The server may log a request after the client has its answer, so the test waits for the lines.
  // Exactly three paths also show that the apply run downloads nothing again.
  nginx.WaitAccessLogLines(3);
  EXPECT_EQ(nginx.RequestedPaths(),
            (std::vector<std::string>{"/update/KivraUpdate.ini", "/update/a.txt", "/update/sub/b.txt"}));
}

TEST_F(EndToEndTest, ThroughAnHttpProxy) {
  peers::SquidProxy squid("alice", "s3cret");
  // The options carry no user name or password, so this uses the proxy's open port rather than its
  // credentials.
  UseProxy(ptHttp, squid.OpenPort());
  QuietThenApply();
  const auto lines = squid.AccessLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("/update/sub/b.txt") != std::string::npos;
  })) << squid.Logs();
}

TEST_F(EndToEndTest, ThroughASocks4Proxy) {
  peers::DanteProxy dante(false);
  UseProxy(ptSocket4, dante.Port());
  QuietThenApply();
  // The web server's port in the proxy's log shows that the proxy was asked to connect there.
  EXPECT_NE(dante.Log().find(std::to_string(nginx.Port())), std::string::npos) << dante.Log();
}

TEST_F(EndToEndTest, ThroughSocks5Proxies) {
  {
    peers::SshSocksProxy ssh(nginx.Port());
    UseProxy(ptSocket5, ssh.Port());
    QuietThenApply();
    EXPECT_NE(ssh.Log().find(std::to_string(nginx.Port())), std::string::npos) << ssh.Log();
  }
  // Again from the old release, through the other SOCKS 5 server.
  WriteFile(app / "KivraUpdate.ini",
            "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1\r\n[RemoteServer]\r\nRemoteURLPath=" + nginx.BaseURL() +
                "update/\r\n");
  WriteFile(app / "a.txt", "old a");
  fs::remove(app / "sub/b.txt");
  // A host.txt left from the first pass would end the wait in QuietThenApply before the host
  // application had started again.
  fs::remove(app / "host.txt");
  peers::MicroSocksProxy micro;
  UseProxy(ptSocket5, micro.Port());
  QuietThenApply();
  EXPECT_NE(micro.Log().find("127.0.0.1"), std::string::npos) << micro.Log();
}

}  // namespace
