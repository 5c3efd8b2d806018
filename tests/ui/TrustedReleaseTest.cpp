// Trusted releases from end to end with the built programs: the publisher's
// command makes and signs releases, the updater fetches them over https
// (a CA made here, given by Options.ini) through an HTTP proxy and installs
// only what a listed key signed and what matches its manifest.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <QTest>

#include "download/uLocalOptionMng.h"
#include "peers/Peers.h"
#include "platform/Processes.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/BuiltProgram.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TrustedReleaseTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testutil::IsolateSharedMemory(), "");
    fs::copy_file(KIVRA_EXE_PATH, app / "KivraUpdate.exe");
    WriteFile(app / "Dorvane.exe", "#!/bin/sh\nexit 0\n");
    fs::permissions(app / "Dorvane.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    for (const char* key : {"k1", "k2", "k3"}) ASSERT_EQ(Publish({"--keygen", keys / key}), 0);

    // Release 1.0.0.0, installed.
    WriteFile(work / "r10/a.txt", "old a");
    WriteFile(work / "r10/sub/b.txt", "b");
    const std::string url = nginx.BaseURL() + "update/";
    ASSERT_EQ(Publish({"--release", work / "r10", "--version", "1.0.0.0", "--out", app / "KivraUpdate.ini",
                       "--remote-url", url, "--remote-ip-url", url}),
              0);
    fs::copy(work / "r10", app.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    // Release 1.1.0.0 on the server: a.txt changed, c.txt new, b.txt as it was.
    WriteFile(www / "update/a.txt", "new a");
    WriteFile(www / "update/sub/b.txt", "b");
    WriteFile(www / "update/c.txt", "new c");
    PublishOnServer("1.1.0.0", "k1");

    WriteFile(app / "KivraUpdate.keys", "# trusted keys\n" + ReadFile(keys / "k1.pub"));
    TLocalOptionsMng().SetOptions({TProxyData{"127.0.0.1", "", "", squid.OpenPort(), ptHttp, false}, ca.CertFile()});
  }

  static int Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KIVRA_PUBLISH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return peers::RunProgram(argv);
  }
  // Publishes the server's release directory against the installed manifest,
  // signed with `key` ("" for none).
  void PublishOnServer(const std::string& version, const std::string& key) {
    std::vector<std::string> args{"--release", www / "update", "--version",
                                  version,     "--previous",   app / "KivraUpdate.ini"};
    if (!key.empty()) {
      args.push_back("--sign");
      args.push_back(keys / (key + ".key"));
    }
    ASSERT_EQ(Publish(args), 0);
  }

  std::string Run(const std::vector<std::string>& args) { return builtprogram::Run(app.Path(), args); }
  bool NeedUpdate() const { return builtprogram::NeedUpdate(app.Path()); }

  void ExpectInstalled(const char* a, bool cExists) {
    EXPECT_EQ(ReadFile(app / "a.txt"), a);
    EXPECT_EQ(ReadFile(app / "sub/b.txt"), "b");
    EXPECT_EQ(fs::exists(app / "c.txt"), cExists);
  }

  // A quiet run that must stage the release, then an apply run that installs it.
  void InstallsTheRelease() {
    const std::string quietLog = Run({"/q"});
    EXPECT_TRUE(Contains(quietLog, "升级信息文件签名有效")) << quietLog;
    EXPECT_TRUE(NeedUpdate()) << quietLog;
    const std::string applyLog = Run({"/s"});
    EXPECT_TRUE(Contains(applyLog, "本地文件更新成功完成！")) << applyLog;
    ExpectInstalled("new a", true);
    EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), ReadFile(www / "update/KivraUpdate.ini"));
  }

  testutil::TempAppDir app;
  testutil::TempDir www, work, keys, pki;
  peers::TestCA ca{pki.Path(), "ca"};
  peers::NginxServer nginx{www.Path(), "", ca.Issue("server")};
  peers::SquidProxy squid{"alice", "s3cret"};
};

TEST_F(TrustedReleaseTest, SignedReleaseInstallsOverHttpsThroughAProxy) {
  InstallsTheRelease();
  const auto paths = nginx.RequestedPaths();
  EXPECT_EQ(paths, (std::vector<std::string>{"/update/KivraUpdate.ini.sig", "/update/KivraUpdate.ini", "/update/a.txt",
                                             "/update/c.txt"}));
  EXPECT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "CONNECT 127.0.0.1:" + std::to_string(nginx.Port())));
}

TEST_F(TrustedReleaseTest, RotatedKeySignsAcceptedReleases) {
  WriteFile(app / "KivraUpdate.keys", ReadFile(keys / "k1.pub") + ReadFile(keys / "k2.pub"));
  PublishOnServer("1.1.0.0", "k2");
  InstallsTheRelease();
}

TEST_F(TrustedReleaseTest, NothingIsStagedOrInstalledThatTheKeysDoNotVouchFor) {
  const std::string manifest = www / "update/KivraUpdate.ini";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* logged;
  } cases[] = {
      {"file altered on the server", [&] { WriteFile(www / "update/c.txt", "evil!"); }, "Checksum mismatch: \"c.txt\""},
      {"manifest altered after signing",
       [&] { WriteFile(manifest, ReadFile(manifest) + "[Run]\r\nAfterUpdate=c.txt\r\n"); }, "升级信息文件签名无效"},
      {"unsigned manifest", [&] { fs::remove(manifest + ".sig"); }, "升级信息文件没有签名"},
      {"signed by an unknown key", [&] { PublishOnServer("1.1.0.0", "k3"); }, "升级信息文件签名无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app / "~Update");
    PublishOnServer("1.1.0.0", "k1");
    WriteFile(www / "update/c.txt", "new c");
    c.spoil();
    const std::string quietLog = Run({"/q"});
    EXPECT_TRUE(Contains(quietLog, c.logged)) << quietLog;
    EXPECT_FALSE(NeedUpdate());
    EXPECT_FALSE(fs::exists(app / "~Update/c.txt"));
    // The host application's next start finds nothing to install.
    const std::string applyLog = Run({"/s"});
    EXPECT_FALSE(Contains(applyLog, "本地文件更新成功完成！")) << applyLog;
    ExpectInstalled("old a", false);
  }
}

TEST_F(TrustedReleaseTest, OlderSignedReleaseIsNeverInstalled) {
  // Offered by the server: the check finds nothing to do.
  ASSERT_EQ(Publish({"--release", www / "update", "--version", "0.9.0.0", "--sign", keys / "k1.key"}), 0);
  const std::string quietLog = Run({"/q"});
  EXPECT_TRUE(Contains(quietLog, "不需要升级！")) << quietLog;
  EXPECT_FALSE(NeedUpdate());

  // Waiting in the staging directory (as a download of long ago left it): the
  // apply run refuses it.
  fs::copy(www / "update", app / "~Update", fs::copy_options::recursive);
  WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\nc.txt\r\n");
  WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
  const std::string applyLog = Run({"/s"});
  EXPECT_TRUE(Contains(applyLog, "拒绝降级")) << applyLog;
  EXPECT_FALSE(Contains(applyLog, "本地文件更新成功完成！")) << applyLog;
  ExpectInstalled("old a", false);
}

TEST_F(TrustedReleaseTest, BrokenOffDownloadIsResumedAndChecked) {
  // A release with a large file, served slowly to a request for the whole
  // file and at full speed to a request for a part.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(www / "update/big.bin", big);
  PublishOnServer("1.1.0.0", "k1");
  peers::NginxServer slow{www.Path(), "    location /update/ { if ($http_range = \"\") { set $limit_rate 262144; } }",
                          ca.Issue("slow")};
  const std::string url = slow.BaseURL() + "update/";
  // The installed manifest names the slow server; the release on it was
  // published against the one before.
  const std::string installed = ReadFile(app / "KivraUpdate.ini");
  WriteFile(app / "KivraUpdate.ini", std::regex_replace(installed, std::regex(nginx.BaseURL()), slow.BaseURL()));

  // The quiet run is ended (as a shutdown ends it) once part of the file
  // arrived.
  {
    builtprogram::NoDisplay noDisplay;
    auto child = platform::SpawnProcess(app / "KivraUpdate.exe", {"/q", "/debug"});
    ASSERT_TRUE(child.Ok());
    const auto partial = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(app / "~Update", ec))
        if (e.path().filename().string().starts_with(".big.bin.") && e.file_size(ec) > (512 << 10)) return true;
      return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(partial, 30000));
    for (const uint32_t pid : testutil::ProcessIdsRunningFrom(app.Path())) kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::ProcessesRunningFrom(app.Path()) == 0; }, 30000));
    (void)child->Wait();
  }
  EXPECT_FALSE(NeedUpdate());
  ASSERT_FALSE(fs::is_empty(app / "~Update/~Resume"));
  EXPECT_FALSE(fs::exists(app / "~Update/big.bin"));

  // The next check asks only for the rest, and the whole file is checked
  // against its digest before it is installed.
  const std::string quietLog = Run({"/q"});
  EXPECT_TRUE(NeedUpdate()) << quietLog;
  const auto lines = slow.AccessLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return Contains(l, "GET /update/big.bin") && Contains(l, " 206 ") && Contains(l, "bytes=");
  })) << ::testing::PrintToString(lines);
  const std::string applyLog = Run({"/s"});
  EXPECT_TRUE(Contains(applyLog, "本地文件更新成功完成！")) << applyLog;
  EXPECT_EQ(ReadFile(app / "big.bin"), big);
  EXPECT_FALSE(fs::exists(app / "~Update"));
}

}  // namespace
