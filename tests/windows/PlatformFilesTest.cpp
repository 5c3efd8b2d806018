// The Windows units of the OS layer that work on files: error classes,
// paths with both delimiters, UTF-8 names through the wide calls, atomic
// replacement and its temporaries, staged files, links, the shared log,
// file locks and durability calls. Runs under Wine.
#include <gtest/gtest.h>
#include <winerror.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Durable.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/LogFile.h"
#include "platform/Paths.h"
#include "platform/Rights.h"
#include "platform/StagedFile.h"
#include "platform/Status.h"

namespace {

using platform::ErrorClass;

// Works depth first, since the closing call removes only an empty directory. Files get 0666 before
// removal, so one that a test left at 0444 goes as well. Results are dropped on purpose: cleanup
// does as much as it can, and a directory that can't be listed is left alone.
void RemoveTree(const std::string& dir) {
  auto entries = platform::ListDirectory(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    if (e.isDirectory) {
      RemoveTree(path);
    } else {
      (void)platform::SetFileModeBits(path, 0666);
      (void)platform::RemoveFile(path);
    }
  }
  (void)platform::RemoveEmptyDirectory(dir);
}

// Gives each test a fresh directory of its own and removes it with its contents afterwards. A
// failed ASSERT in SetUp makes GoogleTest skip the test body.
class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* temp = std::getenv("TEMP");
    ASSERT_NE(temp, nullptr);
    auto made = platform::CreateUniqueDirectory(std::string(temp) + "\\kivra-files-");
    ASSERT_TRUE(made) << made.Error().Message();
    FDir = *made;
  }
  void TearDown() override { RemoveTree(FDir); }
  // Joins with a forward slash, while SetUp puts a backslash before the directory's own name, so
  // nearly every call in these tests gets a path with both delimiters.
  [[nodiscard]] std::string Path(const std::string& name) const { return FDir + "/" + name; }
  // Sorted by byte value, so that a test can compare the whole list whatever order the listing
  // comes in. A directory that can't be listed gives an empty result too.
  [[nodiscard]] std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    if (auto entries = platform::ListDirectory(dir))
      for (const auto& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string FDir;
};

TEST(WinStatus, SystemErrorCodesMapOntoTheClasses) {
  // Several codes share a class, such as the two for a full disk. A sharing violation and 0 have
  // no class of their own and must come out as Other.
  const std::pair<int, ErrorClass> cases[] = {
      {ERROR_ACCESS_DENIED, ErrorClass::NoPermission},
      {ERROR_WRITE_PROTECT, ErrorClass::NoPermission},
      {ERROR_DISK_FULL, ErrorClass::NoSpace},
      {ERROR_HANDLE_DISK_FULL, ErrorClass::NoSpace},
      {ERROR_FILE_NOT_FOUND, ErrorClass::NotFound},
      {ERROR_PATH_NOT_FOUND, ErrorClass::NotFound},
      {ERROR_ALREADY_EXISTS, ErrorClass::AlreadyExists},
      {ERROR_FILE_EXISTS, ErrorClass::AlreadyExists},
      {WAIT_TIMEOUT, ErrorClass::TimedOut},
      {ERROR_SHARING_VIOLATION, ErrorClass::Other},
      {0, ErrorClass::Other},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(platform::ClassifyError(code), expected) << code;
  // The way back: the code picked for a class must classify as that same class again. For
  // NoPermission either of its two codes above would do.
  for (const ErrorClass c : {ErrorClass::NoPermission, ErrorClass::NoSpace, ErrorClass::NotFound,
                             ErrorClass::AlreadyExists, ErrorClass::TimedOut})
    EXPECT_EQ(platform::ClassifyError(platform::ErrorCodeOf(c)), c);
  // The system's own words, without the trailing full stop and line break.
  EXPECT_EQ(platform::OsError::FromCode(ERROR_FILE_NOT_FOUND, "read", "C:\\a").Message(),
            "Cannot read \"C:\\a\": " + platform::ErrorText(ERROR_FILE_NOT_FOUND));
  // Windows ends its message texts with a full stop and a line break. Both must be gone, because
  // the text is placed at the end of a longer message.
  const std::string text = platform::ErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '.');
}

TEST(WinPaths, BothDelimitersSplitAPath) {
  // The directory part keeps its last delimiter, so dir + name gives the path back. The split is
  // at the last delimiter of either kind: "a\\b/c" gives "a\\b/" and "c". A path that ends in a
  // delimiter has an empty name.
  const struct {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"C:\\a\\b.exe", "C:\\a\\", "b.exe"}, {"C:/a/b", "C:/a/", "b"}, {"a\\b/c", "a\\b/", "c"},
      {"C:\\a\\", "C:\\a\\", ""},           {"name", "", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ExtractFilePath(c.path), c.dir) << c.path;
    EXPECT_EQ(platform::ExtractFileName(c.path), c.name) << c.path;
  }
  const std::string exe = platform::ExecutablePath();
  EXPECT_TRUE(platform::FileExists(exe)) << exe;
  // Both sides keep the trailing delimiter, so a file name can be appended to ApplicationDir()
  // directly.
  EXPECT_EQ(platform::ApplicationDir(), platform::ExtractFilePath(exe));
}

TEST_F(WinFiles, Utf8NamesReachTheWideCalls) {
  const std::string dir = Path("更新 ü");
  // Creates three levels in one call, the last two parted by different delimiters.
  ASSERT_TRUE(platform::ForceDirectories(dir + "/数据\\深")) << dir;
  const std::string file = dir + "/数据/說明.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(file, "内容"));
  EXPECT_EQ(platform::ReadFileBytes(file).ValueOr("?"), "内容");
  // The order follows the UTF-8 bytes: 深 starts with E6 and 說 with E8. Names must come back from
  // the listing in the same encoding they were created with.
  EXPECT_EQ(Names(dir + "/数据"), (std::vector<std::string>{"深", "說明.txt"}));
  EXPECT_EQ(platform::FileKindOf(file), platform::FileKind::Regular);
  EXPECT_EQ(platform::FileKindOf(dir), platform::FileKind::Directory);
  EXPECT_TRUE(platform::FileExists(file));
  EXPECT_FALSE(platform::DirectoryExists(file));
  ASSERT_TRUE(platform::RemoveFile(file));
  EXPECT_EQ(platform::FileKindOf(file), platform::FileKind::Missing);
}

TEST_F(WinFiles, MissingThingsFailAsNotFound) {
  // The parent directory is missing as well, which Windows can report with a different code than a
  // missing file. Both codes belong to NotFound.
  const std::string missing = Path("none/x");
  auto read = platform::ReadFileBytes(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.Error().Class(), ErrorClass::NotFound);
  // The error carries the path just as the caller gave it, mixed delimiters included.
  EXPECT_EQ(read.Error().Object(), missing);
  EXPECT_EQ(platform::ListDirectory(Path("none")).Error().Class(), ErrorClass::NotFound);
  const platform::Status writable = platform::CheckDirectoryWritable(Path("none"));
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.Error().Class(), ErrorClass::NotFound);
  // Removing what isn't there counts as success, unlike reading or listing it.
  EXPECT_TRUE(platform::RemoveFileBeneath(FDir, "none/x"));
  EXPECT_TRUE(platform::CheckDirectoryWritable(FDir));
  EXPECT_TRUE(Names(FDir).empty()) << "the write check leaves nothing behind";
}

TEST_F(WinFiles, AtomicWritesCleanStaleTemporariesOnly) {
  const std::string target = Path("Options.ini");
  ASSERT_TRUE(platform::WriteFileAtomic(target, "old"));
  // One left by a killed writer, and one a live writer holds open.
  ASSERT_TRUE(platform::WriteFileAtomic(Path(".Options.ini.abc123"), "stale"));
  // Shares its target with the writes around it and stays open across the next one, which has to
  // tell this temporary from the abandoned one.
  auto live = platform::StagedFile::CreateBeneath(FDir, "Options.ini");
  ASSERT_TRUE(live) << live.Error().Message();
  ASSERT_TRUE(platform::WriteFileAtomic(target, "new"));
  EXPECT_EQ(platform::ReadFileBytes(target).ValueOr("?"), "new");
  const auto names = Names(FDir);
  // Three files existed before the write: the target, the stale temporary and the live one. Only
  // the stale one may go.
  ASSERT_EQ(names.size(), 2u);
  // The temporary sorts ahead of "Options.ini", so the live one is expected at index 0.
  EXPECT_EQ(names[0], platform::ExtractFileName(live->TemporaryPath()));
  EXPECT_EQ(names[1], "Options.ini");
  ASSERT_TRUE(live->Write("staged", 6));
  // The target was replaced after this file was staged. The commit still succeeds and the last one
  // to commit wins.
  ASSERT_TRUE(live->Commit());
  EXPECT_EQ(platform::ReadFileBytes(target).ValueOr("?"), "staged");
  EXPECT_EQ(Names(FDir), std::vector<std::string>{"Options.ini"});
}

TEST_F(WinFiles, CopiesRenamesAndPrivateFilesReplaceOrRefuseAsTold) {
  ASSERT_TRUE(platform::WriteFileAtomic(Path("a"), "A"));
  ASSERT_TRUE(platform::WriteFileAtomic(Path("b"), "B"));
  ASSERT_TRUE(platform::CopyFileReplace(Path("a"), Path("c")));
  EXPECT_EQ(platform::ReadFileBytes(Path("c")).ValueOr("?"), "A");
  // The target exists already, so this checks replacement, while the copy above created "c" anew.
  ASSERT_TRUE(platform::RenameReplace(Path("b"), Path("c")));
  EXPECT_EQ(platform::ReadFileBytes(Path("c")).ValueOr("?"), "B");
  EXPECT_FALSE(platform::PathExists(Path("b")));
  // A directory is refused as the source of a copy. The list of names at the end shows that no "d"
  // was left behind.
  EXPECT_FALSE(platform::CopyFileReplace(FDir, Path("d")));

  ASSERT_TRUE(platform::CreatePrivateFile(Path("key"), "secret"));
  // Creation never overwrites: the second call fails and the first content must survive it.
  const platform::Status again = platform::CreatePrivateFile(Path("key"), "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Error().Class(), ErrorClass::AlreadyExists);
  EXPECT_EQ(platform::ReadFileBytes(Path("key")).ValueOr("?"), "secret");
  EXPECT_EQ(Names(FDir), (std::vector<std::string>{"a", "c", "key"}));
}

TEST_F(WinFiles, HardLinksShareTheFileAndLinkReplaceSwapsTheName) {
  ASSERT_TRUE(platform::WriteFileAtomic(Path("installed"), "v1"));
  ASSERT_TRUE(platform::ForceDirectories(Path("backup")));
  ASSERT_TRUE(platform::CreateHardLink(Path("installed"), Path("backup/0")));
  // Equal inode values show that both names lead to one file. Equal content alone would also fit a
  // copy.
  EXPECT_EQ(platform::StatFile(Path("installed")).inode, platform::StatFile(Path("backup/0")).inode);
  const platform::Status taken = platform::CreateHardLink(Path("installed"), Path("backup/0"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.Error().Class(), ErrorClass::AlreadyExists);
  // A name already taken must stay distinct from the error that IsNoHardLinkError looks for.
  EXPECT_FALSE(platform::IsNoHardLinkError(taken.Error()));

  ASSERT_TRUE(platform::WriteFileAtomic(Path("staged"), "v2"));
  ASSERT_TRUE(platform::WriteFileAtomic(Path("tmp"), "stale"));  // a crash's leftover under the temporary name
  // Swaps the name and leaves the old file's content untouched. Were "installed" rewritten in
  // place, "backup/0" would read "v2" too, as it is a link to the same file.
  ASSERT_TRUE(platform::LinkReplace(Path("staged"), Path("installed"), Path("tmp")));
  EXPECT_EQ(platform::ReadFileBytes(Path("installed")).ValueOr("?"), "v2");
  EXPECT_EQ(platform::ReadFileBytes(Path("backup/0")).ValueOr("?"), "v1");
  EXPECT_FALSE(platform::PathExists(Path("tmp")));
}

TEST_F(WinFiles, StagedFilesAppearWholeOrNotAtAll) {
  ASSERT_TRUE(platform::ForceDirectories(Path("sub")));
  ASSERT_TRUE(platform::WriteFileAtomic(Path("sub/f.bin"), "old"));
  {
    // Never committed, so leaving this scope destroys it. The old content must remain and the
    // temporary must be gone.
    auto discarded = platform::StagedFile::CreateBeneath(FDir, "sub/f.bin");
    ASSERT_TRUE(discarded);
    ASSERT_TRUE(discarded->Write("half", 4));
  }
  EXPECT_EQ(platform::ReadFileBytes(Path("sub/f.bin")).ValueOr("?"), "old");
  EXPECT_EQ(Names(Path("sub")), std::vector<std::string>{"f.bin"});

  // Written, read back, kept, continued in a later run, committed.
  auto f = platform::StagedFile::CreateBeneath(FDir, "sub\\new/deep.bin");
  ASSERT_TRUE(f) << f.Error().Message();
  // One call takes several pieces, each with its length, and writes them in order.
  ASSERT_TRUE(f->Write("abc", 3, "def", 3));
  std::string back;
  // Reads the content in the middle of writing. The "g" written next must still land at the end,
  // which the final "abcdefgh" confirms.
  ASSERT_TRUE(f->ReadBack([&](const char* d, std::size_t n) { back.append(d, n); }));
  EXPECT_EQ(back, "abcdef");
  ASSERT_TRUE(f->Write("g", 1));
  // Keeps the partial content under another name relative to the same base. The directory "kept"
  // does not exist beforehand.
  ASSERT_TRUE(f->Keep("kept/deep.part"));
  EXPECT_FALSE(platform::PathExists(Path("sub/new/deep.bin")));
  auto g = platform::StagedFile::ContinueBeneath(FDir, "sub/new/deep.bin", "kept/deep.part");
  ASSERT_TRUE(g) << g.Error().Message();
  // 3 + 3 + 1 bytes from before the Keep. Writing goes on after them.
  EXPECT_EQ(g->Size(), 7);
  ASSERT_TRUE(g->Write("h", 1));
  ASSERT_TRUE(g->Commit());
  EXPECT_EQ(platform::ReadFileBytes(Path("sub/new/deep.bin")).ValueOr("?"), "abcdefgh");
  EXPECT_FALSE(platform::PathExists(Path("kept/deep.part")));

  auto r = platform::StagedFile::CreateBeneath(FDir, "sub/f.bin");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Write("xyz", 3));
  // Drops what was written so far and starts from the beginning again, so "xyz" leaves no trace in
  // the committed "12".
  ASSERT_TRUE(r->Restart());
  ASSERT_TRUE(r->Write("12", 2));
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(platform::ReadFileBytes(Path("sub/f.bin")).ValueOr("?"), "12");
}

TEST_F(WinFiles, StagedFilesStayBeneathTheirBase) {
  // In turn: climbing out at once, climbing out after a step down, a drive-relative path, an
  // alternate data stream, a path from the drive's root, and a path with no file name.
  for (const char* bad : {"../x", "a/../../x", "C:x", "a/b:stream", "\\x", "a/"})
    EXPECT_FALSE(platform::StagedFile::CreateBeneath(FDir, bad)) << bad;
  // Makes a directory with the very name of the target. The refusal comes at creation, before any
  // data is written.
  ASSERT_TRUE(platform::ForceDirectories(Path("d/f.bin")));
  const auto onDir = platform::StagedFile::CreateBeneath(FDir, "d/f.bin");
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.Error().Reason(), "Is a directory");
  ASSERT_TRUE(platform::WriteFileBeneath(FDir, "state/notes", "n1"));
  EXPECT_EQ(platform::ReadFileBeneath(FDir, "state/notes", 100).ValueOr("?"), "n1");
  // The last argument caps the bytes read. A longer file is cut to the limit, here "n" out of
  // "n1", and does not fail.
  EXPECT_EQ(platform::ReadFileBeneath(FDir, "state/notes", 1).ValueOr("?"), "n");
  ASSERT_TRUE(platform::RemoveFileBeneath(FDir, "state/notes"));
  EXPECT_FALSE(platform::PathExists(Path("state/notes")));
  // A file in the place of a directory on the way.
  ASSERT_TRUE(platform::WriteFileAtomic(Path("plain"), "x"));
  EXPECT_FALSE(platform::WriteFileBeneath(FDir, "plain/notes", "n"));
}

TEST_F(WinFiles, AStagedFileHoldsItsDirectoryInPlace) {
  auto f = platform::StagedFile::CreateBeneath(FDir, "sub/x.bin");
  ASSERT_TRUE(f) << f.Error().Message();
  // Nothing can be swapped in under the directory's name while it is written.
  EXPECT_FALSE(platform::RenameReplace(Path("sub"), Path("moved")));
  ASSERT_TRUE(f->Write("x", 1));
  ASSERT_TRUE(f->Commit());
  // The same rename now succeeds although f still exists, so it is Commit, not the destructor,
  // that lets go of the directory.
  EXPECT_TRUE(platform::RenameReplace(Path("sub"), Path("moved")));
  EXPECT_EQ(platform::ReadFileBytes(Path("moved/x.bin")).ValueOr("?"), "x");
}

TEST_F(WinFiles, ManyStagedFilesShareTheirDirectories) {
  // Declared before the vector, so it is destroyed after the files created through it.
  platform::StagedFile::Directories dirs(FDir);
  std::vector<platform::StagedFile> files;
  // Forty files over twenty directories: i = 19 and i = 39 both go to "d19". All of them stay open
  // until the loop below commits them.
  for (int i = 0; i < 40; ++i) {
    auto f = platform::StagedFile::CreateBeneath(dirs, "d" + std::to_string(i % 20) + "/f" + std::to_string(i));
    ASSERT_TRUE(f) << f.Error().Message();
    ASSERT_TRUE(f->Write("x", 1));
    files.push_back(std::move(*f));
  }
  for (auto& f : files) ASSERT_TRUE(f.Commit());
  EXPECT_EQ(platform::ReadFileBytes(Path("d19/f39")).ValueOr("?"), "x");
}

TEST_F(WinFiles, ReadOnlyStandsForTheWriteBitsAndIsReplacedAndRemoved) {
  ASSERT_TRUE(platform::WriteFileAtomic(Path("ro"), "x"));
  ASSERT_TRUE(platform::SetFileModeBits(Path("ro"), 0444));
  // A failed query gives 0 here and can't pass for 0444.
  EXPECT_EQ(platform::FileModeBits(Path("ro")).ValueOr(0), 0444u);
  EXPECT_TRUE(platform::SetExecutable(Path("ro")));
  // Replaced and removed as on POSIX, where only the directory's rights count.
  ASSERT_TRUE(platform::WriteFileAtomic(Path("new"), "y"));
  ASSERT_TRUE(platform::RenameReplace(Path("new"), Path("ro")));
  EXPECT_EQ(platform::ReadFileBytes(Path("ro")).ValueOr("?"), "y");
  // Set again because the rename brought in the file "new" with its own mode.
  ASSERT_TRUE(platform::SetFileModeBits(Path("ro"), 0444));
  ASSERT_TRUE(platform::WriteFileAtomic(Path("ro"), "z"));
  EXPECT_EQ(platform::ReadFileBytes(Path("ro")).ValueOr("?"), "z");
  EXPECT_EQ(platform::FileModeBits(Path("ro")).ValueOr(0), 0444u) << "a rewrite keeps the mode";
  ASSERT_TRUE(platform::CopyFileReplace(Path("ro"), Path("copy"), platform::CopyModeBits::FromSource));
  EXPECT_EQ(platform::FileModeBits(Path("copy")).ValueOr(0), 0444u);
  ASSERT_TRUE(platform::RemoveFile(Path("copy")));
  ASSERT_TRUE(platform::RemoveFile(Path("ro")));
  EXPECT_FALSE(platform::PathExists(Path("ro")));
}

TEST_F(WinFiles, DurabilityCallsFlushWhatIsThere) {
  ASSERT_TRUE(platform::AppendToFile(Path("journal"), "a\n", true));
  ASSERT_TRUE(platform::AppendToFile(Path("journal"), "b\n", false));
  EXPECT_EQ(platform::ReadFileBytes(Path("journal")).ValueOr("?"), "a\nb\n");
  EXPECT_TRUE(platform::SyncFile(Path("journal")));
  EXPECT_TRUE(platform::SyncDirectory(FDir));
  EXPECT_TRUE(platform::SyncFileSystem(FDir));
  const platform::Status missing = platform::SyncFileSystem(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Error().Class(), ErrorClass::NotFound);
  // Neither part of this path exists, yet the query must succeed, whereas SyncFileSystem above
  // fails for a missing path.
  auto space = platform::SpaceOf(Path("none/deeper"));
  ASSERT_TRUE(space) << space.Error().Message();
  EXPECT_GT(space->available, 0u);
  EXPECT_FALSE(space->mountPoint.empty());
}

TEST_F(WinFiles, SharedLogRotatesOnceItIsFull) {
  // The directory "logs" is not there yet, so Open has to create it.
  const std::string log = Path("logs/KivraUpdate.log");
  auto a = platform::SharedLogFile::Open(log);
  ASSERT_TRUE(a) << a.Error().Message();
  auto b = platform::SharedLogFile::Open(log);
  ASSERT_TRUE(b);
  // Each line is 3 bytes and the limit is 6, so "a1" and "b1" fill the file exactly.
  ASSERT_TRUE(a->Append("a1\n", 6));
  ASSERT_TRUE(b->Append("b1\n", 6));
  ASSERT_TRUE(a->Append("a2\n", 6));  // full: rotated first
  ASSERT_TRUE(b->Append("b2\n", 6));  // holds the renamed file, follows to the new one
  // If b went on writing to the file it had open, "b2" would end up here after "b1".
  EXPECT_EQ(platform::ReadFileBytes(log + ".1").ValueOr("?"), "a1\nb1\n");
  EXPECT_EQ(platform::ReadFileBytes(log).ValueOr("?"), "a2\nb2\n");
}

TEST_F(WinFiles, AFileLockSerialisesItsHolders) {
  const std::string lockPath = Path("lock");
  auto first = platform::FileLock::Acquire(lockPath);
  ASSERT_TRUE(first) << first.Error().Message();
  std::atomic<bool> released{false}, acquiredAfterRelease{false};
  // Passes whichever thread runs first: Acquire can return here only after the main thread has
  // dropped its lock, and by then the mark is set.
  std::thread other([&] {
    auto second = platform::FileLock::Acquire(lockPath);
    acquiredAfterRelease = second.Ok() && released.load();
  });
  // The other thread cannot have it while this one holds it; the release
  // is marked before it happens, so the other must see the mark.
  released = true;
  *first = platform::FileLock();
  // Joined before the flag is read, and before the locals that the lambda holds by reference go
  // away.
  other.join();
  EXPECT_TRUE(acquiredAfterRelease);
}

TEST(WinLogFile, StateDirIsLocalAppData) {
  const char* saved = std::getenv("LOCALAPPDATA");
  // Copied, because changing the environment may invalidate the pointer from getenv.
  const std::string before = saved ? saved : "";
  _putenv_s("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\");
  // The trailing delimiter is dropped, so callers add their own.
  EXPECT_EQ(platform::UserStateDir(), "C:\\Users\\u\\AppData\\Local");
  // On Windows an empty value removes the variable, so one that was unset before is unset again.
  _putenv_s("LOCALAPPDATA", before.c_str());
}

}  // namespace
