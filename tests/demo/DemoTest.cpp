// The updater's main job as a user meets it: scripts/demo without a display
// (quiet run, then the host application has the update installed), and the
// same flow from the Debian package unpacked into a scratch root. Both end
// with release 1.1.0.0 of the sample product in the application directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/IniFiles.h"
#include "base/Signing.h"
#include "base/SysUtils.h"
#include "peers/Peers.h"
#include "platform/Processes.h"
#include "testlib/TestUtil.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

using testutil::ProcessesRunningFrom;

const std::string SourceDir = KIVRA_SOURCE_DIR "/";
const std::string Release110 = SourceDir + "data/demo/1.1.0.0/";

// Runs argv to its end without a display and without the caller's proxy
// variables, standard output and error appended to `log`; its exit status.
int RunLogged(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> args{"-c", "exec \"$@\" >>'" + log + "' 2>&1", "sh", "/usr/bin/env"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "http_proxy", "https_proxy", "all_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    args.emplace_back("-u");
    args.emplace_back(name);
  }
  args.insert(args.end(), argv.begin(), argv.end());
  auto child = platform::SpawnProcess("/bin/sh", args);
  if (!child) return -1;
  return child->Wait().ValueOr(-1);
}

// After the host application handed an update over: waits until the host
// that the updater starts again has told the installed release (its last
// word), then until nothing runs from `app` any more. Waiting for processes
// alone could see none between two links of the chain host -> updater ->
// working copy -> host.
bool WaitForHostRestart(const std::string& hostOutput, const std::string& app) {
  return testutil::WaitUntil([&] { return ReadFile(hostOutput).find(" is installed in ") != std::string::npos; },
                             60000) &&
         testutil::WaitUntil([&] { return ProcessesRunningFrom(app) == 0; }, 60000);
}

std::string InstalledVersion(const std::string& app) {
  return TIniFile(app + "KivraUpdate.ini").ReadString("Version", "Ver", "");
}

// Publishes release 1.1.0.0 with kivra-publish into `out` against the
// manifest `previous`, with its after-update program; "" on success, else
// what the program said.
std::string PublishRelease110(const std::string& previous, const std::string& out) {
  const testutil::TempDir logDir;
  const std::string log = logDir / "publish.log";
  const int status = RunLogged({KIVRA_PUBLISH_PATH, "--release", Release110, "--version", "1.1.0.0", "--previous",
                                previous, "--out", out, "--after", "after-update.sh"},
                               log);
  return status == 0 ? "" : ReadFile(log);
}

// Release 1.1.0.0 is installed in `app` with the manifest `served` from the
// server at `url`, and the run left nothing behind.
void ExpectRelease110Installed(const std::string& app, const std::string& served, const std::string& url) {
  for (const char* file : {"readme.txt", "license.txt", "plugins/spellcheck.txt", "after-update.sh"})
    EXPECT_EQ(ReadFile(app + file), ReadFile(Release110 + file)) << file;
  EXPECT_EQ(ReadFile(app + "KivraUpdate.ini"), served);
  for (const char* key : {"RemoteURLPath", "RemoteIPPath"})
    EXPECT_EQ(TIniFile(app + "KivraUpdate.ini").ReadString("RemoteServer", key, ""), url) << key;
  EXPECT_EQ(ReadFile(app + "after-update.log"), "after-update.sh: release 1.1.0.0 installed in " + app + "\n");
  EXPECT_FALSE(TIniFile(app + "Options.ini").ReadBool("Kivra", "NeedUpdate", true));
  EXPECT_FALSE(fs::exists(app + "~Update"));
  EXPECT_EQ(ProcessesRunningFrom(app), 0);
}

TEST(DemoScriptTest, UpdatesAFreshInstallationEachRunAndStopsItsServer) {
  ASSERT_EQ(testutil::IsolateSharedMemory(), "");
  testutil::TempDir work;
  const std::string app = work / "app/";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(work / "demo.out");
    ASSERT_EQ(RunLogged({SourceDir + "scripts/demo", "--build-dir", KIVRA_BUILD_DIR, "--work-dir", work.Path()},
                        work / "demo.out"),
              0)
        << ReadFile(work / "demo.out") << ReadFile(work / "update.log");
    const std::string out = ReadFile(work / "demo.out");

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(served at (http://127\.0\.0\.1:(\d+)/download/update/))")))
        << out;
    const std::string url = m[1];
    const std::string served = ReadFile(work / "published/KivraUpdate.ini");
    ExpectRelease110Installed(app, served, url);
    // The release is signed by the key that the installation trusts.
    const std::vector<std::string> trusted = ParseKeyList(ReadFile(app + "KivraUpdate.keys"));
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_TRUE(VerifyMessage(served, ReadFile(work / "published/KivraUpdate.ini.sig"), trusted[0]));
    EXPECT_NE(out.find("Installed release before: 1.0.0.0\nInstalled release after:  1.1.0.0\n"), std::string::npos)
        << out;
    // The host application told the installed release before the quiet run
    // and after the install it had handed over.
    EXPECT_EQ(ReadFile(work / "host.out"),
              "Dorvane 1.0.0.0 is installed in " + app + "\n" +
                  "Dorvane 1.0.0.0: an update waits; KivraUpdate.exe /s installs it and starts Dorvane.exe again\n" +
                  "Dorvane 1.1.0.0 is installed in " + app + "\n");
    const std::string log = ReadFile(work / "update.log");
    EXPECT_NE(log.find("升级文件下载完成！在主程序下次启动时更新软件版本"), std::string::npos) << log;
    EXPECT_NE(log.find("本地文件更新成功完成！"), std::string::npos) << log;
    // The web server is gone with the script.
    EXPECT_FALSE(peers::WaitForPort(static_cast<uint16_t>(std::stoi(m[2])), 0));
  }
}

// An install that fails leaves NeedUpdate set; the host that the updater
// starts afterwards must not hand the same release over again, or the two
// programs would start each other for ever.
TEST(SampleHostTest, HandsAStagedUpdateOverOnlyOnceWhenTheInstallFails) {
  ASSERT_EQ(testutil::IsolateSharedMemory(), "");
  testutil::TempDir app;
  for (const char* program : {"KivraUpdate.exe", "Dorvane.exe"})
    fs::copy_file(std::string(KIVRA_BUILD_DIR "/") + program, app / program);
  fs::copy_file(KIVRA_DEMO_MANIFEST, app / "KivraUpdate.ini");
  fs::create_directories(app / "~Update");
  ASSERT_EQ(PublishRelease110(app / "KivraUpdate.ini", app / "~Update/KivraUpdate.ini"), "");
  WriteFile(app / "~Update/readme.txt", ReadFile(Release110 + "readme.txt"));
  WriteFile(app / "~Update/Kivranuf.tmp", "readme.txt\r\n");
  WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
  // A directory where the release's file goes: the copy fails.
  WriteFile(app / "readme.txt/keep", "");

  testutil::TempDir out;
  EXPECT_EQ(RunLogged({app / "Dorvane.exe", "-debug"}, out / "host.out"), 0);
  ASSERT_TRUE(WaitForHostRestart(out / "host.out", app.Path())) << ReadFile(out / "host.out");
  const std::string said = ReadFile(out / "host.out");
  const std::size_t failed = said.find("更新文件时候出错，升级失败！");
  ASSERT_NE(failed, std::string::npos) << said;
  EXPECT_NE(said.find("Dorvane 1.0.0.0 is installed in " + app.Path() + "\n", failed), std::string::npos) << said;
  EXPECT_EQ(said.find("KivraUpdate.exe /s"), said.rfind("KivraUpdate.exe /s")) << said;
  EXPECT_TRUE(TIniFile(app / "Options.ini").ReadBool("Kivra", "NeedUpdate", false));
  EXPECT_EQ(InstalledVersion(app.Path()), "1.0.0.0");
}

// The file in `dir` whose name ends in `extension`; "" when there is none.
std::string FileWithExtension(const std::string& dir, const std::string& extension) {
  std::string found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == extension) found = e.path().string();
  return found;
}

// Makes the Debian packages of this build tree in `dir`; the path of the
// .deb, "" on failure (cpack's output is in dir/cpack.log).
std::string MakePackage(const std::string& dir) {
  fs::create_directories(dir);
  if (RunLogged({KIVRA_CPACK_COMMAND, "-G", "DEB", "-B", dir, "--config", KIVRA_CPACK_CONFIG}, dir + "/cpack.log") != 0)
    return "";
  return FileWithExtension(dir, ".deb");
}

TEST(DebianPackageTest, QuietFlowAndApplyFromTheUnpackedPackage) {
  ASSERT_EQ(testutil::IsolateSharedMemory(), "");
  testutil::TempDir work;
  const std::string deb = MakePackage(work / "pkg");
  ASSERT_FALSE(deb.empty()) << ReadFile(work / "pkg/cpack.log");

  const std::string depends = peers::ProgramOutput({peers::RequireProgram("dpkg-deb"), "-f", deb, "Depends"});
  for (const char* package : {"libqt6widgets6", "libcurl4", "libsodium23"})
    EXPECT_NE(depends.find(package), std::string::npos) << depends;

  ASSERT_EQ(peers::RunProgram({peers::RequireProgram("dpkg"), "-x", deb, work / "root"}), 0);
  const std::string app = work / "root/opt/dorvane/";
  for (const char* file : {"KivraUpdate.exe", "Dorvane.exe", "Languages/Language.ini", "Languages/ChineseGB.lng",
                           "Languages/ChineseBig5.lng", "Languages/English.lng", "readme.txt", "license.txt"})
    EXPECT_TRUE(fs::exists(app + file)) << file;
  ASSERT_EQ(InstalledVersion(app), "1.0.0.0");

  // The package's manifest names the built-in update server; this one is
  // pointed at a local one.
  testutil::TempDir www;
  peers::NginxServer nginx(www.Path());
  const std::string url = nginx.BaseURL() + "download/update/";
  fs::create_directories(www / "download/update");
  fs::copy(Release110, www / "download/update", fs::copy_options::recursive);
  {
    TIniFile manifest(app + "KivraUpdate.ini");
    manifest.WriteString("RemoteServer", "RemoteURLPath", url);
    manifest.WriteString("RemoteServer", "RemoteIPPath", url);
  }
  // The new release takes the server's address over from the installed one.
  ASSERT_EQ(PublishRelease110(app + "KivraUpdate.ini", www / "download/update/KivraUpdate.ini"), "");
  const std::string served = ReadFile(www / "download/update/KivraUpdate.ini");

  const std::string log = work / "update.log";
  EXPECT_EQ(RunLogged({app + "KivraUpdate.exe", "/q", "/debug"}, log), static_cast<int>(TExitCode::Staged));
  ASSERT_TRUE(testutil::WaitUntil([&] { return ProcessesRunningFrom(app) == 0; }, 60000));
  EXPECT_TRUE(TIniFile(app + "Options.ini").ReadBool("Kivra", "NeedUpdate", false)) << ReadFile(log);
  EXPECT_EQ(ReadFile(app + "~Update/plugins/spellcheck.txt"), ReadFile(Release110 + "plugins/spellcheck.txt"));
  EXPECT_EQ(InstalledVersion(app), "1.0.0.0");

  // The packaged host hands the staged release to the updater, which installs
  // it and starts the host again.
  EXPECT_EQ(RunLogged({app + "Dorvane.exe"}, work / "host.out"), 0);
  ASSERT_TRUE(WaitForHostRestart(work / "host.out", app)) << ReadFile(work / "host.out");
  ExpectRelease110Installed(app, served, url);
  EXPECT_NE(ReadFile(work / "host.out").find("Dorvane 1.1.0.0 is installed in " + app), std::string::npos)
      << ReadFile(work / "host.out") << ReadFile(log);
}

// The Build ID of an ELF file, as readelf -n shows it; "" when it has none.
std::string BuildId(const std::string& file) {
  const std::string notes = peers::ProgramOutput({peers::RequireProgram("readelf"), "-n", file});
  std::smatch m;
  return std::regex_search(notes, m, std::regex(R"(Build ID: ([0-9a-f]+))")) ? std::string(m[1]) : "";
}

bool HasDebugInfo(const std::string& file) {
  return peers::ProgramOutput({peers::RequireProgram("readelf"), "-S", "-W", file}).find(".debug_info") !=
         std::string::npos;
}

TEST(DebianPackageTest, ExecutablesAreStrippedWithTheirSymbolsInTheDbgsymPackage) {
  testutil::TempDir work;
  const std::string deb = MakePackage(work / "pkg");
  ASSERT_FALSE(deb.empty()) << ReadFile(work / "pkg/cpack.log");
  const std::string ddeb = FileWithExtension(work / "pkg", ".ddeb");
  ASSERT_FALSE(ddeb.empty()) << ReadFile(work / "pkg/cpack.log");
  ASSERT_EQ(peers::RunProgram({peers::RequireProgram("dpkg"), "-x", deb, work / "root"}), 0);
  ASSERT_EQ(peers::RunProgram({peers::RequireProgram("dpkg"), "-x", ddeb, work / "dbg"}), 0);
  EXPECT_EQ(peers::ProgramOutput({peers::RequireProgram("dpkg-deb"), "-f", ddeb, "Package"}), "kivraupdate-dbgsym\n");
  for (const char* program : {"KivraUpdate.exe", "Dorvane.exe"}) {
    SCOPED_TRACE(program);
    const std::string packaged = work / "root/opt/dorvane/" + program;
    EXPECT_TRUE(HasDebugInfo(std::string(KIVRA_BUILD_DIR "/") + program)) << "the build keeps its symbols";
    EXPECT_FALSE(HasDebugInfo(packaged));
    const std::string id = BuildId(packaged);
    ASSERT_GT(id.size(), 2u);
    const std::string symbols = work / "dbg/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    ASSERT_TRUE(fs::exists(symbols));
    EXPECT_TRUE(HasDebugInfo(symbols));
  }
}

// The package installed by dpkg (into a scratch root with a database of its
// own, the maintainer scripts run against that root) and then used by the
// updater: an upgrade keeps the updater's files, a remove ends the running
// updater and leaves only the settings, a purge leaves nothing.
TEST(DebianPackageTest, RemoveAndPurgeLeaveNothingOfTheUpdaterBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg installs files owned by root: this test runs as root only";
  ASSERT_EQ(testutil::IsolateSharedMemory(), "");
  testutil::TempDir work;
  const std::string deb = MakePackage(work / "pkg");
  ASSERT_FALSE(deb.empty()) << ReadFile(work / "pkg/cpack.log");
  const std::string root = work / "root", admin = work / "admin";
  WriteFile(root + "/opt/other/keep", "another package's");
  for (const char* dir : {"info", "updates", "triggers"}) fs::create_directories(admin + "/" + dir);
  WriteFile(admin + "/status", "");
  const auto dpkg = [&](const std::vector<std::string>& action) {
    std::vector<std::string> argv{peers::RequireProgram("dpkg"), "--instdir=" + root, "--admindir=" + admin,
                                  "--force-script-chrootless",   "--force-depends",   "--force-not-root"};
    argv.insert(argv.end(), action.begin(), action.end());
    return RunLogged(argv, work / "dpkg.log");
  };
  ASSERT_EQ(dpkg({"-i", deb}), 0) << ReadFile(work / "dpkg.log");
  const std::string app = root + "/opt/dorvane/";
  ASSERT_EQ(InstalledVersion(app), "1.0.0.0");

  // What the updater leaves in the directory as it works: its settings, the
  // lock files beside them, its working copy, a release waiting in the
  // staging directory with resume data, a saved log, and the files of a
  // release it installed (one replaced, one added).
  const char* const settings[] = {"Options.ini", "Apps.ini", "fac.dat", "VxDbgLog.ini"};
  for (const char* file : settings) WriteFile(app + file, "[Kept]\r\nValue=1\r\n");
  const char* const updaterFiles[] = {".Options.ini.lock",          ".Apps.ini.lock",
                                      "~Update/KivraUpdate.ini",    "~Update/~Resume/0.part",
                                      "host-2024-05-01 101010.log", "plugins/spellcheck.txt"};
  for (const char* file : updaterFiles) WriteFile(app + file, "made by the updater");
  WriteFile(app + "readme.txt", "replaced by an update");

  // A package upgrade (the same package again) leaves all of it alone.
  ASSERT_EQ(dpkg({"-i", deb}), 0) << ReadFile(work / "dpkg.log");
  for (const char* file : updaterFiles) EXPECT_TRUE(fs::exists(app + file)) << file;
  for (const char* file : settings) EXPECT_TRUE(fs::exists(app + file)) << file;

  // A running updater (its wizard waiting on the first page; the installed
  // program waits for its working copy) is asked to end.
  const std::string out = work / "updater.out";
  auto updater = platform::SpawnProcess(
      "/bin/sh", {"-c", "QT_QPA_PLATFORM=offscreen exec \"$0\" >'" + out + "' 2>&1", app + "KivraUpdate.exe"});
  ASSERT_TRUE(updater);
  // Whatever stops this test early, nothing it started from the package
  // outlives it.
  struct TStopLeftovers {
    std::string dir;
    ~TStopLeftovers() {
      for (const uint32_t pid : testutil::ProcessIdsRunningFrom(dir)) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } stopLeftovers{app};
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return fs::exists(app + "KivraUpdate_.exe") && ProcessesRunningFrom(app) == 2; }, 60000))
      << ReadFile(out);

  ASSERT_EQ(dpkg({"-r", "kivraupdate"}), 0) << ReadFile(work / "dpkg.log");
  EXPECT_EQ(ProcessesRunningFrom(app), 0);
  (void)updater->Wait();
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(app)) left.push_back(fs::relative(e.path(), app).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Apps.ini", "Options.ini", "VxDbgLog.ini", "fac.dat"}));

  ASSERT_EQ(dpkg({"-P", "kivraupdate"}), 0) << ReadFile(work / "dpkg.log");
  EXPECT_FALSE(fs::exists(app));
  EXPECT_TRUE(fs::exists(root + "/opt/other/keep")) << "only the package's own directory goes";
}

}  // namespace
