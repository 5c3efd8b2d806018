#include "update/uInstall.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "base/Classes.h"
#include "base/Sha256.h"
#include "platform/Durable.h"
#include "platform/Paths.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "update/uUpdateFiles.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string Elf = std::string(
                            "\x7F"
                            "ELF\x02\x01\x01",
                            7) +
                        "binary";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Everything below `root` except the staging directory: for each relative
// path its kind, content or link target, and mode.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "~Update") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string path = it->path().string();
    std::string what;
    if (it->is_symlink())
      what = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      what = "dir";
    else
      what = "file " + ReadFile(path);
    tree[rel] = what + " mode " + std::to_string(ModeOf(path));
  }
  return tree;
}

// Names in the staging directory that the install itself may have left.
std::vector<std::string> BackupsLeft(const std::string& staging) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging))
    if (e.path().filename().string().starts_with("~Backup")) left.push_back(e.path().string());
  return left;
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    DbgLineStore().Now = [] { return std::string("T"); };
    FPrevious = SetCopyAttemptObserver([this](const std::string& installed) { ++Attempts[installed]; });
  }
  void TearDown() override { SetCopyAttemptObserver(std::move(FPrevious)); }

 public:
  void Installed(const std::string& rel, const std::string& data, mode_t mode) {
    WriteFile(app / rel, data);
    chmod((app / rel).c_str(), mode);
  }
  void Staged(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    Installed("~Update/" + rel, data, mode);
  }
  void List(const std::string& text) { WriteFile(app / "~Update/Kivranuf.tmp", text); }
  // The staged release 2.0 with these entries ("path|version..."), and the
  // download list a decision writes for it (content: the same paths).
  void Release(const TStringList& entries) {
    std::string manifest = "[Version]\r\nVer=2.0\r\n[Files]\r\n";
    std::string list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      manifest += "F" + std::to_string(i + 1) + "=" + entries[i] + "\r\n";
      list += entries[i].substr(0, entries[i].find('|')) + "\r\n";
    }
    Staged("KivraUpdate.ini", manifest);
    List(list);
  }

  static TStringList LogTexts() {
    TStringList texts;
    for (const std::string& line : DbgLineStore().Lines()) texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
  }

  testutil::TempAppDir app;
  std::map<std::string, int> Attempts;  // by installed path

 private:
  TCopyAttemptObserver FPrevious;
};

TEST_F(InstallTest, InstallsIntoNewDirectoriesKeepsModesAndMakesProgramsExecutable) {
  Installed("Dorvane.exe", "old program", 0640);
  Installed("data.txt", "old data", 0600);
  Installed("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n", 0644);
  Staged("Dorvane.exe", Elf);
  Staged("data.txt", "new data");
  Staged("plugins/sub/x.so", Elf);
  Staged("run.sh", "#!/bin/sh\nexit 0\n");
  Staged("notes.txt", "# not a program\n");
  Release({"Dorvane.exe|2", "data.txt|2", "plugins\\sub\\x.so|2", "run.sh|2", "notes.txt|2"});
  const std::string manifest = ReadFile(app / "~Update/KivraUpdate.ini");

  ASSERT_TRUE(InstallStagedFiles());

  const std::string v = " mode ";
  EXPECT_EQ(Tree(app.Path()), (std::map<std::string, std::string>{
                                  {"Dorvane.exe", "file " + Elf + v + std::to_string(0750)},
                                  {"data.txt", "file new data" + v + std::to_string(0600)},
                                  {"plugins", "dir" + v + std::to_string(ModeOf(app / "plugins"))},
                                  {"plugins/sub", "dir" + v + std::to_string(ModeOf(app / "plugins/sub"))},
                                  {"plugins/sub/x.so", "file " + Elf + v + std::to_string(0755)},
                                  {"run.sh", "file #!/bin/sh\nexit 0\n" + v + std::to_string(0755)},
                                  {"notes.txt", "file # not a program\n" + v + std::to_string(0644)},
                                  {"KivraUpdate.ini", "file " + manifest + v + std::to_string(0644)},
                              }));
  EXPECT_TRUE(BackupsLeft(app / "~Update").empty());
  // Moved, not copied; the manifest stays staged: it says what the staging held.
  EXPECT_FALSE(fs::exists(app / "~Update/data.txt"));
  EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), manifest);

  const auto old = [&](const std::string& rel) { return "OldFile: " + app / rel; };
  const auto fresh = [&](const std::string& rel) { return "NewFile: " + app / ("~Update/" + rel); };
  EXPECT_EQ(LogTexts(),
            (TStringList{"需要更新的文件：Dorvane.exe\r\ndata.txt\r\nplugins\\sub\\x.so\r\nrun.sh\r\nnotes.txt\r\n"
                         "KivraUpdate.ini\r\n",
                         old("Dorvane.exe"), fresh("Dorvane.exe"), old("data.txt"), fresh("data.txt"),
                         old("plugins/sub/x.so"), fresh("plugins/sub/x.so"), old("run.sh"), fresh("run.sh"),
                         old("notes.txt"), fresh("notes.txt"), old("KivraUpdate.ini"), fresh("KivraUpdate.ini")}));
  for (const auto& [path, n] : Attempts) EXPECT_EQ(n, 1) << path;
}

// What installs is the staged manifest's release, whatever Kivranuf.tmp
// lists: entries that could name a place outside the installation, a staged
// file of no entry, and a file the installed release has at that version
// already are never copied.
TEST_F(InstallTest, TheStagedManifestAloneSaysWhatInstalls) {
  const std::string appDir = app / "inner/";
  platform::SetApplicationDirOverride(appDir);
  // Were "..\outside.txt" copied, inner/outside.txt would land beside inner/.
  WriteFile(appDir + "outside.txt", "escaped");
  WriteFile(appDir + "same.txt", "same 1");
  WriteFile(appDir + "KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=same.txt|1\r\n");
  WriteFile(appDir + "~Update/ok.txt", "ok");
  WriteFile(appDir + "~Update/same.txt", "same, not newer");
  WriteFile(appDir + "~Update/stray.txt", "in no entry");
  WriteFile(appDir + "~Update/KivraUpdate.ini",
            "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=..\\outside.txt|2\r\nF2=ok.txt|2\r\nF3=same.txt|1\r\n");
  const TStringList listed = {"..\\outside.txt", "/etc/outside.txt", "stray.txt", "same.txt", ""};
  WriteFile(appDir + "~Update/Kivranuf.tmp", StringsText(listed));

  ASSERT_TRUE(InstallStagedFiles());

  EXPECT_FALSE(fs::exists(app / "outside.txt"));
  EXPECT_FALSE(fs::exists(appDir + "stray.txt"));
  EXPECT_EQ(ReadFile(appDir + "ok.txt"), "ok");
  EXPECT_EQ(ReadFile(appDir + "same.txt"), "same 1");
  EXPECT_EQ(LogTexts().front(), "需要更新的文件：ok.txt\r\nKivraUpdate.ini\r\n");
  EXPECT_EQ(Attempts, (std::map<std::string, int>{{appDir + "ok.txt", 1}, {appDir + "KivraUpdate.ini", 1}}));
}

// A file that cannot be installed stops the install after six attempts and
// leaves the old release whole: replaced files back with their content and
// mode, added files and directories gone, the old manifest kept.
TEST_F(InstallTest, AFailedCopyPutsTheOldReleaseBack) {
  struct Fault {
    const char* name;
    void (*make)(InstallTest&);  // makes "blocked.txt" impossible to install
  } faults[] = {
      {"a directory in place of the installed file",
       [](InstallTest& t) {
         WriteFile(t.app / "blocked.txt/inside", "kept");
         t.Staged("blocked.txt", "new");
       }},
      {"a staged file missing", [](InstallTest& t) { t.Installed("blocked.txt", "old blocked", 0604); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    for (const auto& e : fs::directory_iterator(app.Path())) fs::remove_all(e.path());  // a new installation
    Attempts.clear();
    Installed("a.txt", "old a", 0640);
    Installed("tool", "old tool", 0600);
    Installed("plugins/keep.so", "kept", 0644);
    Installed("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n", 0644);
    fs::create_symlink("a.txt", app / "link.txt");
    fault.make(*this);
    Staged("a.txt", "new a");
    Staged("tool", Elf);
    Staged("link.txt", "now a file");
    Staged("plugins/p.so", Elf);
    Staged("new/deep/b.txt", "new b");
    Staged("later.txt", "never reached");
    // Listed twice, a file must still end as it was before the first copy.
    Release({"a.txt|2", "tool|2", "link.txt|2", "plugins\\p.so|2", "new\\deep\\b.txt|2", "a.txt|2",
             "new\\deep\\b.txt|2", "blocked.txt|2", "later.txt|2"});
    const auto before = Tree(app.Path());

    EXPECT_FALSE(InstallStagedFiles());

    EXPECT_EQ(Tree(app.Path()), before);
    EXPECT_TRUE(BackupsLeft(app / "~Update").empty());
    EXPECT_EQ(Attempts, (std::map<std::string, int>{{app / "a.txt", 2},
                                                    {app / "tool", 1},
                                                    {app / "link.txt", 1},
                                                    {app / "plugins/p.so", 1},
                                                    {app / "new/deep/b.txt", 2},
                                                    {app / "blocked.txt", 6}}));
  }
}

// Each listed staged file must be what the staged manifest's entry of its path
// says (digest and size, where given), all of them before the first copy: one
// that is not installs nothing.
TEST_F(InstallTest, StagedFilesAreCheckedAgainstTheStagedManifestBeforeAnyCopy) {
  struct Case {
    const char* what;
    void (*tamper)(InstallTest&);
    std::string logged;  // start of the log line of the refusal; "" when the install goes through
  };
  const std::string refused = "文件校验失败，不安装任何文件：";
  const Case cases[] = {
      {"every file as listed", [](InstallTest&) {}, ""},
      {"content altered, same size", [](InstallTest& t) { t.Staged("sub/b.txt", "NEW b"); },
       refused + "Checksum mismatch: \"sub\\b.txt\" has SHA-256 " + Sha256Hex("NEW b")},
      {"size differs", [](InstallTest& t) { t.Staged("c.txt", "new c, longer"); },
       refused + "Size mismatch: \"c.txt\" has 13 bytes, the manifest says 5"},
      {"staged file missing", [](InstallTest& t) { fs::remove(t.app / "~Update/sub/b.txt"); },
       refused + "Cannot read the staged file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case's install may still be removing its backups.
    WaitForInstallCleanup();
    for (const auto& e : fs::directory_iterator(app.Path())) fs::remove_all(e.path());
    ResetDebugLogForTests();
    DbgLineStore().Now = [] { return std::string("T"); };
    Attempts.clear();
    Installed("a.txt", "old a", 0644);
    Installed("sub/b.txt", "old b", 0644);
    Installed("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n", 0644);
    Staged("a.txt", "new a");  // its entry gives neither digest nor size
    Staged("sub/b.txt", "new b");
    Staged("c.txt", "new c");
    // sub\b.txt is listed twice: the last entry counts.
    Staged("KivraUpdate.ini", "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2\r\nF2=sub\\b.txt|2|" +
                                  std::string(64, '0') + "\r\nF3=sub\\b.txt|2|" + Sha256Hex("new b") +
                                  "\r\nF4=c.txt|2||5\r\n");
    List("a.txt\r\nsub\\b.txt\r\nc.txt\r\n");
    c.tamper(*this);
    const auto before = Tree(app.Path());

    const bool installed = InstallStagedFiles();

    const TStringList log = LogTexts();
    if (c.logged.empty()) {
      EXPECT_TRUE(installed) << testing::PrintToString(log);
      EXPECT_EQ(ReadFile(app / "a.txt"), "new a");
      EXPECT_EQ(ReadFile(app / "sub/b.txt"), "new b");
      EXPECT_EQ(ReadFile(app / "c.txt"), "new c");
      continue;
    }
    EXPECT_FALSE(installed);
    EXPECT_EQ(Tree(app.Path()), before);
    EXPECT_TRUE(Attempts.empty());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(c.logged); }))
        << testing::PrintToString(log);
  }
}

// A file the download checked as it arrived is not read again; a change
// since (even one that keeps its size and modification time) is caught. The
// note here vouches for bytes that do not match the manifest, so an install
// that goes through shows the file was not read.
TEST_F(InstallTest, AFileNotedAsCheckedIsReadAgainOnlyWhenItChanged) {
  struct Case {
    const char* what;
    void (*change)(InstallTest&);
    bool installs;
  } cases[] = {
      {"unchanged since its note", [](InstallTest&) {}, true},
      {"rewritten, size and modification time kept",
       [](InstallTest& t) {
         const std::string path = t.app / "~Update/b.txt";
         struct stat st {};
         stat(path.c_str(), &st);
         WriteFile(path, "NOTED");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       false},
      {"replaced by a rename",
       [](InstallTest& t) {
         WriteFile(t.app / "~Update/other", "noted");
         fs::rename(t.app / "~Update/other", t.app / "~Update/b.txt");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case's install may still be removing its backups.
    WaitForInstallCleanup();
    for (const auto& e : fs::directory_iterator(app.Path())) fs::remove_all(e.path());
    Installed("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n", 0644);
    Staged("b.txt", "noted");
    Release({"b.txt|2|" + Sha256Hex("the published b") + "|5"});
    // The clock must leave the tick of the file's last change first.
    while (!platform::SettledFileSignature(app / "~Update/b.txt").exists) usleep(1000);
    NoteCheckedFiles({"b.txt"}, {{Sha256Hex("the published b"), "5"}});
    c.change(*this);

    TFailure failure;
    EXPECT_EQ(InstallStagedFiles(&failure), c.installs);
    if (!c.installs) {
      EXPECT_EQ(failure.Kind, TFailureKind::HashMismatch);
    }
  }
}

TEST_F(InstallTest, AMissingListFailsAtOnce) {
  Installed("KivraUpdate.ini", "[Version]\r\nVer=1.0\r\n", 0644);
  Staged("KivraUpdate.ini", "[Version]\r\nVer=2.0\r\n");
  const auto before = Tree(app.Path());
  EXPECT_FALSE(InstallStagedFiles());
  EXPECT_EQ(Tree(app.Path()), before);
  EXPECT_TRUE(Attempts.empty());
  EXPECT_TRUE(LogTexts().empty());
}

}  // namespace
