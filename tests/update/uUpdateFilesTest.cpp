#include "update/uUpdateFiles.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

TEST(UpdateFiles, PathsLiveInTheApplicationAndStagingDirectories) {
  testutil::TempAppDir app;
  EXPECT_EQ(StagingDir(), app / "~Update");
  EXPECT_EQ(InstalledManifestPath(), app / "KivraUpdate.ini");
  EXPECT_EQ(StagedManifestPath(), app / "~Update/KivraUpdate.ini");
  EXPECT_EQ(NeedUpdateListPath(), app / "~Update/Kivranuf.tmp");
  EXPECT_EQ(OptionsFilePath(), app / "Options.ini");
  EXPECT_EQ(InstalledFilePath("plugins\\x.dll"), app / "plugins/x.dll");
  EXPECT_EQ(StagedFilePath("plugins\\x.dll"), app / "~Update/plugins/x.dll");
}

TEST(UpdateFiles, RemovingTheStagingDirectoryKeepsResumeDataUntilAnInstall) {
  testutil::TempAppDir app;
  auto stage = [&](bool withResumeData) {
    WriteFile(app / "~Update/KivraUpdate.ini", "[Version]");
    WriteFile(app / "~Update/sub/x.dll", "x");
    std::filesystem::create_directories(app / "~Update/~Resume");
    if (withResumeData) WriteFile(app / "~Update/~Resume/k.part", "part");
  };
  stage(true);
  RemoveStagingDir(false);
  EXPECT_EQ(ReadFile(app / "~Update/~Resume/k.part"), "part");
  EXPECT_FALSE(std::filesystem::exists(app / "~Update/sub"));
  EXPECT_FALSE(std::filesystem::exists(app / "~Update/KivraUpdate.ini"));
  // An empty resume directory holds nothing worth keeping.
  RemoveResumeData();
  stage(false);
  RemoveStagingDir(false);
  EXPECT_FALSE(std::filesystem::exists(app / "~Update"));
  stage(true);
  RemoveStagingDir(true);
  EXPECT_FALSE(std::filesystem::exists(app / "~Update"));
}

// n is the number of keys in [Files]; F1..Fn are read, missing ones empty.
TEST(UpdateFiles, FileEntriesFollowTheKeyCountRule) {
  struct Case {
    const char* files;  // body of [Files]
    TStringList expected;
  } cases[] = {
      {"F1=a|1\r\nF2=b|1\r\nF4=d|1\r\n", {"a|1", "b|1", ""}},
      {"F1=a|1\r\nF2=b|1\r\nReadme=x|1\r\n", {"a|1", "b|1", ""}},
      {"F2=b|1\r\nF1=a|1\r\n", {"a|1", "b|1"}},
      {"f1=a|1\r\n  F2 = b|1 \r\n", {"a|1", "b|1"}},
      // A duplicate name counts towards n; a read by name gives the first.
      {"F1=a|1\r\nF1=z|9\r\n", {"a|1", ""}},
      {"F1=\r\nF2=\"q r|2\"\r\n", {"", "q r|2"}},
      {"; only a comment\r\n", {}},
      // Only names "F<number>" are read by number.
      {"F01=a|1\r\nF1x=b|1\r\nF+2=c|1\r\nF2=d|1\r\nF99999999999999999999=e|1\r\n", {"", "d|1", "", "", ""}},
      // Keys out of order, a duplicate of one read early, one above the
      // count; a later [Files] section is never read.
      {"F3=c|1\r\nF1=a|1\r\nF9=z|1\r\nF2=b|1\r\nF3=dup|1\r\n", {"a|1", "b|1", "c|1", "", ""}},
      {"F2=b|1\r\nF3=c|1\r\nF1=a|1\r\n", {"a|1", "b|1", "c|1"}},
      {"F1=a|1\r\n[Files]\r\nF2=b|1\r\n", {"a|1"}},
  };
  testutil::TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("m" + std::to_string(i++) + ".ini");
    WriteFile(path, std::string("[Version]\r\nVer=1.0\r\n[Files]\r\n") + c.files + "[Run]\r\nF3=no|1\r\n");
    EXPECT_EQ(ReadManifestFileEntries(TIniFile(path)), c.expected) << "case " << i - 1 << ": " << c.files;
    // A pass that holds no more than a line gives the same entries, each
    // once and in turn (a missing one not at all).
    TStringList scanned(c.expected.size());
    std::vector<std::size_t> order;
    const TManifestScan scan =
        ScanManifest(path, 1 << 20, [&](std::size_t index, std::string_view entry, std::size_t, const TManifestScan&) {
          order.push_back(index);
          if (index < scanned.size()) scanned[index] = entry;
        });
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end())
        << "case " << i - 1;
    EXPECT_EQ(scanned, c.expected) << "case " << i - 1 << ": " << c.files;
    EXPECT_EQ(scan.FileKeys, c.expected.size());
    EXPECT_EQ(scan.Ver, "1.0");
  }
  EXPECT_TRUE(ReadManifestFileEntries(TIniFile(dir / "missing.ini")).empty());
}

TEST(UpdateFiles, FileEntryParsingKeepsOnlyValidRelativePaths) {
  struct Case {
    const char* entry;
    bool valid;
    const char* path;
    const char* version;
  } cases[] = {
      {"Dorvane.exe|1.0.0.2", true, "Dorvane.exe", "1.0.0.2"},
      {"plugins\\x.dll|2.1", true, "plugins\\x.dll", "2.1"},
      {"a/b/c.txt|3", true, "a/b/c.txt", "3"},
      {"x.dll|1|extra|more", true, "x.dll", "1"},
      {"  x.dll  |  1 ", true, "x.dll", "1"},
      {"\"my file.dll\"|1", true, "my file.dll", "1"},
      {"my file.dll|1", true, "my", "file.dll"},  // a blank ends an item
      {"x.dll|", true, "x.dll", ""},
      {"..|1", false, "", ""},
      {"..\\Windows\\x.dll|1", false, "", ""},
      {"sub\\..\\..\\x.dll|1", false, "", ""},
      {"sub/../x.dll|1", false, "", ""},
      {"\\abs.dll|1", false, "", ""},
      {"/etc/passwd|1", false, "", ""},
      {"C:\\x.dll|1", false, "", ""},
      {"c:x.dll|1", false, "", ""},
      {"|1", false, "", ""},
      {"x.dll", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto e = ParseFileEntry(c.entry);
    ASSERT_EQ(e.has_value(), c.valid) << c.entry;
    if (e) {
      EXPECT_EQ(e->Path, c.path) << c.entry;
      EXPECT_EQ(e->Version, c.version) << c.entry;
    }
  }
}

TEST(UpdateFiles, ManifestFilesSkipEntriesThatDoNotParse) {
  testutil::TempDir dir;
  WriteFile(dir / "m.ini", "[Files]\r\nF1=a.dll|1\r\nF2=..\\evil|1\r\nF3=noversion\r\nF4=sub\\b.dll|2\r\n");
  const auto files = ReadManifestFiles(TIniFile(dir / "m.ini"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "a.dll");
  EXPECT_EQ(files[1].Path, "sub\\b.dll");
  EXPECT_EQ(files[1].Version, "2");
}

TEST(UpdateFiles, NeedUpdateListIsWrittenWithCrLfAfterEveryLineAndNoMark) {
  testutil::TempDir dir;
  SaveNeedUpdateList(dir / "l.tmp", {"Dorvane.exe", "plugins\\中文.dll", "a b.txt"});
  EXPECT_EQ(ReadFile(dir / "l.tmp"), "Dorvane.exe\r\nplugins\\中文.dll\r\na b.txt\r\n");
  // Overwritten whole, and an empty list gives an empty file.
  SaveNeedUpdateList(dir / "l.tmp", {});
  struct stat st {};
  ASSERT_EQ(stat((dir / "l.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(UpdateFiles, NeedUpdateListWriteFailureNamesTheFile) {
  testutil::TempDir dir;
  // A directory where the file is expected: even root cannot replace it.
  WriteFile(dir / "l.tmp/inside", "x");
  try {
    SaveNeedUpdateList(dir / "l.tmp", {"a"});
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(dir / "l.tmp"), std::string::npos) << e.what();
  }
}

TEST(UpdateFiles, NeedUpdateListReaderHonoursByteOrderMarks) {
  struct Case {
    std::string bytes;
    TStringList lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\\c\r\n", {"a", "b\\c"}},
      {"a\nb", {"a", "b"}},
      {"a\r\rb\r\n", {"a", "", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"\xEF\xBB\xBFx.dll\r\n", {"x.dll"}},
      // UTF-16LE "中\r\nb" with its mark
      {std::string("\xFF\xFE\x2D\x4E\r\0\n\0b\0", 10), {"中", "b"}},
      // UTF-16BE "a\r\n"
      {std::string("\xFE\xFF\0a\0\r\0\n", 8), {"a"}},
      // a surrogate pair (U+1F600) and a lone surrogate (kept in its 3-byte form)
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8", 8), {"\xF0\x9F\x98\x80\xED\xA0\x80"}},
  };
  testutil::TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    WriteFile(dir / "l.tmp", c.bytes);
    const auto lines = LoadNeedUpdateList(dir / "l.tmp");
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, c.lines) << "case " << i;
    ++i;
  }
  EXPECT_FALSE(LoadNeedUpdateList(dir / "missing.tmp").has_value());

  const TStringList written = {"Dorvane.exe", "plugins\\中文.dll"};
  SaveNeedUpdateList(dir / "r.tmp", written);
  EXPECT_EQ(LoadNeedUpdateList(dir / "r.tmp"), written);
}

TEST(UpdateFiles, KivraSectionOfOptions) {
  testutil::TempAppDir app;
  EXPECT_FALSE(GetNeedUpdate());
  EXPECT_EQ(GetNoWarningVersion(), "");
  EXPECT_FALSE(platform::FileExists(app / "Options.ini"));  // reading creates nothing

  WriteFile(app / "Options.ini", "[Proxy]\r\nHost=h\r\n[kivra]\r\nneedupdate=2\r\n");
  EXPECT_TRUE(GetNeedUpdate());
  SetNeedUpdate(false);
  SetNoWarningVersion("2.0.0.1");
  EXPECT_FALSE(GetNeedUpdate());
  EXPECT_EQ(GetNoWarningVersion(), "2.0.0.1");
  EXPECT_EQ(ReadFile(app / "Options.ini"),
            "[Proxy]\r\nHost=h\r\n[kivra]\r\nneedupdate=0\r\nNoWarningVersion=2.0.0.1\r\n");
  SetNeedUpdate(true);
  EXPECT_TRUE(GetNeedUpdate());
}

TEST(UpdateFiles, ManifestCapIsASettingOfItsOwn) {
  testutil::TempAppDir app;
  const std::size_t def = static_cast<std::size_t>(DefaultMaxManifestBytes);
  // Admits a million files with digests and sizes (about 124 bytes each).
  EXPECT_GE(def, std::size_t{124'000'000});
  EXPECT_EQ(GetMaxManifestBytes(), def);  // no Options.ini
  const struct {
    const char* value;
    std::size_t bytes;
  } cases[] = {
      {"1048576", 1048576},    {"0x10000000", 256u << 20}, {"2147483647", 2147483647}, {"abc", def}, {"", def},
      {"0", MinManifestBytes}, {"-1", MinManifestBytes},   {"100", MinManifestBytes},
  };
  for (const auto& c : cases) {
    WriteFile(app / "Options.ini", std::string("[Kivra]\r\nMaxManifestBytes=") + c.value + "\r\n");
    EXPECT_EQ(GetMaxManifestBytes(), c.bytes) << c.value;
  }
  // An Options.ini that cannot be read gives the default, never an exception.
  std::filesystem::resize_file(app / "Options.ini", 65u << 20);  // past the limit of settings files
  EXPECT_EQ(GetMaxManifestBytes(), def);
}

TEST(UpdateFiles, KivraWriteFailureIsReported) {
  testutil::TempAppDir app;
  WriteFile(app / "Options.ini/inside", "x");
  EXPECT_THROW(SetNeedUpdate(true), EIniFileException);
}

}  // namespace

TEST(UpdateFiles, ReservedPathsIncludeEverythingInTheStagingDirectory) {
  const std::pair<const char*, bool> cases[] = {
      {"KivraUpdate.ini", true},
      {".\\Kivranuf.tmp", true},
      {"options.INI", true},
      {".//Apps.ini", true},
      {"~Update\\a.dll", true},
      {"~UPDATE/sub/x", true},
      {"~update", true},
      {".\\~Update\\x", true},
      {"~update//~Resume/k.part", true},
      {"sub\\Options.ini", false},
      {"~Updates\\a.dll", false},
      {"sub\\~Update\\a.dll", false},
      {"~data\\KivraUpdate.ini", false},
      {"a.dll", false},
  };
  for (const auto& [path, reserved] : cases) EXPECT_EQ(IsReservedReleasePath(path), reserved) << path;
}

// A manifest of another release starts the staging over: nothing of the
// earlier release stays that an install could mix with the new one.
TEST(UpdateFiles, StagingStartsOverOnlyForAnotherRelease) {
  testutil::TempAppDir app;
  const std::string old = "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.txt|2\r\nF2=~data\\x|2\r\n";
  const auto stage = [&] {
    WriteFile(app / "~Update/KivraUpdate.ini", old);
    WriteFile(app / "~Update/KivraUpdate.ini.sig", "sig");
    WriteFile(app / "~Update/.KivraUpdate.ini.Ab12Cd", "arriving");
    WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\n");
    WriteFile(app / "~Update/a.txt", "a");
    WriteFile(app / "~Update/~data/x", "x");
    WriteFile(app / "~Update/~Resume/k.part", "part");
    WriteFile(app / "~Update/~Backup.1/0", "kept by a failed install");
    SetNeedUpdate(true);
  };
  const auto names = [&] {
    std::vector<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(app / "~Update")) n.push_back(e.path().filename());
    std::sort(n.begin(), n.end());
    return n;
  };
  // Staged before the note was kept: the same manifest keeps everything.
  stage();
  EXPECT_FALSE(PrepareStagingFor(ReleaseIdOf(old)));
  EXPECT_EQ(StagedReleaseId(), ReleaseIdOf(old));
  EXPECT_EQ(names().size(), 9u);
  EXPECT_TRUE(GetNeedUpdate());
  EXPECT_FALSE(PrepareStagingFor(ReleaseIdOf(old)));
  EXPECT_EQ(names().size(), 9u);

  EXPECT_TRUE(PrepareStagingFor(ReleaseIdOf("[Version]\r\nVer=1.5\r\n")));
  EXPECT_EQ(names(), (std::vector<std::string>{".KivraUpdate.ini.Ab12Cd", "KivraUpdate.ini", "KivraUpdate.ini.sig",
                                               "~Backup.1", "~Release"}));
  EXPECT_FALSE(GetNeedUpdate());
  EXPECT_EQ(StagedReleaseId(), ReleaseIdOf("[Version]\r\nVer=1.5\r\n"));
  // Staged files under a note of another release are never installed.
  TFailure failure;
  EXPECT_FALSE(StagedInstallList(failure));
  EXPECT_EQ(failure.Kind, TFailureKind::ReadFailed);
  EXPECT_EQ(failure.Subject, StagedManifestPath());
}

// Resume data is continued only for its own release: the note stays with it.
TEST(UpdateFiles, TheNoteStaysWithKeptResumeData) {
  testutil::TempAppDir app;
  WriteFile(app / "~Update/KivraUpdate.ini", "[Version]");
  WriteFile(app / "~Update/~Release", "id");
  WriteFile(app / "~Update/~Resume/k.part", "part");
  RemoveStagingDir(false);
  EXPECT_EQ(StagedReleaseId(), "id");
  RemoveResumeData();
  RemoveStagingDir(false);
  EXPECT_FALSE(std::filesystem::exists(app / "~Update"));
}

// Room before a download: the release's sizes plus the installed files the
// install keeps as backups, on a small file system of its own.
TEST(UpdateFiles, DownloadNeedsRoomForTheReleaseAndTheBackups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  testutil::TempAppDir app;
  const std::string staging = StagingDir();
  std::filesystem::create_directories(staging);
  ASSERT_EQ(mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
  struct TUnmount {
    std::string dir;
    ~TUnmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{staging};
  const std::string old(600000, 'o');
  const struct {
    const char* what;
    TStringList paths;
    std::vector<TVxFileCheck> checks;
    bool fits;
  } cases[] = {
      {"sizes not given", {"big.bin"}, {{"", ""}}, true},
      {"small release", {"a", "b"}, {{"", "100000"}, {"", "200000"}}, true},
      {"release too large", {"big.bin"}, {{"", "2000000"}}, false},
      // The installed file of that path lies on the small file system too.
      {"release fits, its backups do not", {"~Update/old.bin"}, {{"", "300000"}}, false},
  };
  WriteFile(staging + "/old.bin", old);
  for (const auto& c : cases) {
    const TFailure failure = CheckSpaceForDownload(c.paths, c.checks);
    EXPECT_EQ(!failure, c.fits) << c.what << ": " << FailureLogText(failure);
    if (failure) {
      EXPECT_EQ(failure.Kind, TFailureKind::DiskFull);
      EXPECT_EQ(failure.Subject, staging);
      EXPECT_TRUE(failure.Detail.starts_with("needs ")) << failure.Detail;
      EXPECT_NE(failure.Detail.find(" on " + staging + ", "), std::string::npos) << failure.Detail;
    }
  }
}
