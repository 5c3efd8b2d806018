// An install killed at any point, then the next start's recovery: the tree is
// exactly the old or the new release, and nothing of the install is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/IniFiles.h"
#include "platform/Paths.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "update/uInstall.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

using TTree = std::map<std::string, std::string>;

// Everything below `root` except the staging directory: kind, content, mode.
TTree Tree(const std::string& root) {
  TTree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "~Update" || rel == "Options.ini" || rel == ".Options.ini.lock") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string what = it->is_symlink()     ? "link " + fs::read_symlink(it->path()).string()
                       : it->is_directory() ? "dir"
                                            : "file " + ReadFile(it->path().string());
    tree[rel] = what + " mode " + std::to_string(st.st_mode & 07777);
  }
  return tree;
}

// What an install leaves in the staging directory while it runs.
std::vector<std::string> InstallLeftovers(const std::string& staging) {
  std::vector<std::string> left;
  if (!fs::exists(staging)) return left;
  for (const auto& e : fs::directory_iterator(staging)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("~Backup") || name == "~Install.journal") left.push_back(name);
  }
  return left;
}

bool NeedUpdate(const testutil::TempAppDir& app) {
  return TIniFile(app / "Options.ini").ReadBool("Kivra", "NeedUpdate", false);
}

// Runs `body` in a child process that kills itself at `step` number `index`
// of the install or recovery; true when it was killed there.
template <typename Body>
bool KilledAt(const std::string& step, std::size_t index, Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    SetInstallStepObserver([&](const std::string& s, std::size_t i) {
      if (s == step && i == index) raise(SIGKILL);
    });
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class InstallCrashTest : public testing::Test {
 protected:
  void SetUp() override {
    DbgLineStore().Now = [] { return std::string("T"); };
  }

  void Installed(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    WriteFile(app / rel, data);
    chmod((app / rel).c_str(), mode);
  }
  // Release 1.0 installed, release 2.0 staged and waiting.
  void MakeReleases() {
    for (const auto& e : fs::directory_iterator(app.Path())) fs::remove_all(e.path());
    Installed("a.txt", "old a", 0640);
    Installed("tool", "old tool", 0755);
    Installed("sub/b.txt", "old b");
    Installed("gone-in-2.txt", "stays: releases never delete");
    Installed("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n");
    Installed("Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
    Old = Tree(app.Path());
    Installed("~Update/a.txt", "new a");
    Installed("~Update/tool", "#!/bin/sh\necho 2\n", 0600);
    Installed("~Update/sub/b.txt", "new b");
    Installed("~Update/new/deep/c.txt", "new c");
    const std::string manifest =
        "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\nF2=tool|2\r\nF3=sub\\b.txt|2\r\nF4=new\\deep\\c.txt|2\r\n";
    Installed("~Update/KivraUpdate.ini", manifest);
    WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\ntool\r\nsub\\b.txt\r\nnew\\deep\\c.txt\r\n");
    New = Old;
    New["a.txt"] = "file new a mode 416";
    New["tool"] = "file #!/bin/sh\necho 2\n mode 493";
    New["sub/b.txt"] = "file new b mode 420";
    New["new"] = "dir mode " + std::to_string(0777 & ~Umask());
    New["new/deep"] = New["new"];
    New["new/deep/c.txt"] = "file new c mode 420";
    New["KivraUpdate.ini"] = "file " + manifest + " mode 420";
  }
  static mode_t Umask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }
  // The tree is one whole release, Options.ini says which, nothing is left.
  void ExpectOneRelease(TInstallRecovery recovery) {
    const TTree tree = Tree(app.Path());
    if (recovery == TInstallRecovery::RolledForward) {
      EXPECT_EQ(tree, New);
      EXPECT_FALSE(NeedUpdate(app));
      EXPECT_FALSE(fs::exists(app / "~Update"));
    } else {
      EXPECT_EQ(tree, Old);
      EXPECT_TRUE(NeedUpdate(app));
    }
    EXPECT_EQ(InstallLeftovers(app / "~Update"), std::vector<std::string>{});
  }

  testutil::TempAppDir app;
  TTree Old, New;
};

TEST_F(InstallCrashTest, AKilledInstallIsFinishedOrUndoneByTheNextStart) {
  struct Case {
    const char* step;
    std::size_t index;
    // After the kill, the staged new/deep/c.txt (index 3) is lost: the
    // release cannot be rolled forward unless that file is in place already.
    bool stagedFileLost;
    TInstallRecovery expected;
  } cases[] = {
      {"planned", 0, false, TInstallRecovery::RolledForward},
      {"backed-up", 0, false, TInstallRecovery::RolledForward},
      {"placed", 0, false, TInstallRecovery::RolledForward},
      {"placed", 2, false, TInstallRecovery::RolledForward},
      {"moved", 0, false, TInstallRecovery::RolledForward},
      {"committed", 0, false, TInstallRecovery::RolledForward},
      {"need-update", 0, false, TInstallRecovery::RolledForward},
      {"backed-up", 0, true, TInstallRecovery::RolledBack},
      {"placed", 1, true, TInstallRecovery::RolledBack},
      {"placed", 2, true, TInstallRecovery::RolledBack},
      {"placed", 3, true, TInstallRecovery::RolledForward},
      {"moved", 0, true, TInstallRecovery::RolledForward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.index) + (c.stagedFileLost ? ", staged file lost" : ""));
    MakeReleases();
    ASSERT_TRUE(KilledAt(c.step, c.index, [] { (void)InstallStagedFiles(); }));
    EXPECT_TRUE(fs::exists(app / "~Update/~Install.journal"));
    // A crash in the middle of a move leaves the new file's temporary name.
    WriteFile(app / "sub/.b.txt.~new", "half");
    if (c.stagedFileLost) fs::remove(app / "~Update/new/deep/c.txt");

    const TInstallRecovery recovery = RecoverUnfinishedInstall();

    EXPECT_EQ(recovery, c.expected);
    ExpectOneRelease(recovery);
    // A rolled back file that was in place is staged again.
    if (recovery == TInstallRecovery::RolledBack) {
      EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "new a");
    }
    EXPECT_EQ(RecoverUnfinishedInstall(), TInstallRecovery::None);
  }
}

// The recovery itself killed on its way: the start after it recovers the same.
TEST_F(InstallCrashTest, AKilledRecoveryIsRecoveredByTheNextStart) {
  struct Case {
    const char* step;
    std::size_t index;
    bool stagedFileLost;
  } cases[] = {
      {"placed", 3, false},  {"committed", 0, false}, {"need-update", 0, false},
      {"restored", 3, true}, {"restored", 0, true},   {"rolled-back", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.index));
    MakeReleases();
    ASSERT_TRUE(KilledAt("placed", 2, [] { (void)InstallStagedFiles(); }));
    if (c.stagedFileLost) fs::remove(app / "~Update/new/deep/c.txt");
    ASSERT_TRUE(KilledAt(c.step, c.index, [] { (void)RecoverUnfinishedInstall(); }));

    const TInstallRecovery recovery = RecoverUnfinishedInstall();

    EXPECT_EQ(recovery, c.stagedFileLost ? TInstallRecovery::RolledBack : TInstallRecovery::RolledForward);
    ExpectOneRelease(recovery);
  }
}

// Killed after the install ended, before the staging directory went: the
// next start removes what is left, as nothing waits. A staging directory
// that holds another release (a download under way) stays.
TEST_F(InstallCrashTest, AStagingDirectoryLeftByAnEndedInstallGoesAtTheNextStart) {
  MakeReleases();
  ASSERT_TRUE(KilledAt("installed", 0, [] { (void)InstallStagedFiles(); }));
  ASSERT_TRUE(fs::exists(app / "~Update/KivraUpdate.ini"));
  ASSERT_FALSE(NeedUpdate(app));

  EXPECT_EQ(RecoverUnfinishedInstall(), TInstallRecovery::None);

  EXPECT_FALSE(fs::exists(app / "~Update"));
  EXPECT_EQ(Tree(app.Path()), New);

  // The next release's manifest arrived, its files not yet.
  WriteFile(app / "~Update/KivraUpdate.ini", "[Version]\r\nVer=3.0\r\n");
  WriteFile(app / "~Update/a.txt", "a of 3.0");
  // Backups an ended install's process was still removing when it died.
  WriteFile(app / "~Update/~Discard/0", "a of 1.0");
  EXPECT_EQ(RecoverUnfinishedInstall(), TInstallRecovery::None);
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "a of 3.0");
  EXPECT_FALSE(fs::exists(app / "~Update/~Discard"));
}

// A cause that stays (a directory where a new file goes): the start cannot
// finish the install, rolls back and says why, naming the file.
TEST_F(InstallCrashTest, ACauseThatStaysRollsBackAndSaysWhy) {
  MakeReleases();
  ASSERT_TRUE(KilledAt("placed", 0, [] { (void)InstallStagedFiles(); }));
  WriteFile(app / "new/deep/c.txt/inside", "in the way");
  Old["new"] = New["new"];
  Old["new/deep"] = New["new"];
  Old["new/deep/c.txt"] = New["new"];
  Old["new/deep/c.txt/inside"] = "file in the way mode 420";
  DbgLineStore().Clear();

  TFailure failure;
  const TInstallRecovery recovery = RecoverUnfinishedInstall(&failure);

  EXPECT_EQ(recovery, TInstallRecovery::RolledBack);
  EXPECT_EQ(failure.Subject, app / "new/deep/c.txt");
  ExpectOneRelease(recovery);
  bool said = false;
  for (const std::string& line : DbgLineStore().Lines()) said = said || line.find("c.txt") != std::string::npos;
  EXPECT_TRUE(said);
}

// A full file system: the journal cannot be written, so nothing is touched.
TEST_F(InstallCrashTest, AFullFileSystemInstallsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testutil::TempDir mountPoint;
  if (mount("kivra", mountPoint.Path().c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  {
    platform::SetApplicationDirOverride(mountPoint.Path());
    testutil::TempAppDir* saved = nullptr;
    (void)saved;
    // The releases on the small file system, then a filler that takes the rest.
    const std::string root = mountPoint.Path();
    auto put = [&](const std::string& rel, const std::string& data) { WriteFile(root + rel, data); };
    put("a.txt", "old a");
    put("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n");
    put("~Update/a.txt", "new a");
    put("~Update/KivraUpdate.ini", "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\n");
    put("~Update/Kivranuf.tmp", "a.txt\r\n");
    const TTree old = Tree(root);
    {
      FILE* f = fopen((root + "filler").c_str(), "wb");
      std::string block(4096, 'x');
      while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
      }
      fclose(f);
    }
    TFailure failure;
    EXPECT_FALSE(InstallStagedFiles(&failure));
    EXPECT_EQ(failure.Kind, TFailureKind::DiskFull);
    fs::remove(root + "filler");
    EXPECT_EQ(Tree(root), old);
    EXPECT_EQ(InstallLeftovers(root + "~Update"), std::vector<std::string>{});
    EXPECT_EQ(RecoverUnfinishedInstall(), TInstallRecovery::None);
    platform::SetApplicationDirOverride(app.Path());
  }
  umount(mountPoint.Path().c_str());
}

}  // namespace
