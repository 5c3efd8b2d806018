// Making changes to files durable (on the disk, not only in the system's
// cache) and the few file operations an install built on renames needs.
// Windows would use FlushFileBuffers, CreateHardLinkW and MoveFileExW.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Status.h"

namespace platform {

// Flushes every change of the file system that holds `path` (data and
// names) to its disk in one pass. Where the system cannot flush one file
// system alone it flushes them all.
[[nodiscard]] Status SyncFileSystem(const std::string& path);
// Flushes one file's data and size (not its name: that is its directory's).
[[nodiscard]] Status SyncFile(const std::string& path);
// Flushes a directory's list of names.
[[nodiscard]] Status SyncDirectory(const std::string& dir);
// Appends `data` to the file `path` (created when missing) and, with
// `flush`, flushes it before returning.
[[nodiscard]] Status AppendToFile(const std::string& path, const std::string& data, bool flush);

// Puts the file `existing` under the name `to` as well, replacing what `to`
// names in one step (a file, a symbolic link): a hard link under the name
// `temporary` (a stale one is removed first), renamed over `to`. Fails
// across file systems and where there are no hard links (see
// IsNoHardLinkError); the temporary name is then gone again.
[[nodiscard]] Status LinkReplace(const std::string& existing, const std::string& to, const std::string& temporary);
// True when LinkReplace failed only because no hard link can be made there:
// the names lie on different file systems, or the file system has none. A
// copy may still do.
[[nodiscard]] bool IsNoHardLinkError(const OsError& error);

// Removes the files `names` of the directory `dir` (names without '/'), a
// name that is missing counting as removed, then `dir` itself when that
// leaves it empty. No entry is examined first. Where the file system frees
// a file's blocks slowly (a disk that is told of every freed block), several
// removals run at once. true when every name is gone; best effort otherwise.
[[nodiscard]] bool RemoveFilesAndDirectory(const std::string& dir, const std::vector<std::string>& names);

// What a path itself is (a symbolic link not followed), from one look.
struct FileFacts {
  FileKind kind = FileKind::Missing;  // Missing also when it cannot be examined
  uint32_t modeBits = 0;              // 07777
  uint64_t inode = 0;
};
[[nodiscard]] FileFacts ExamineFile(const std::string& path);

// Opens the regular file `path` (not through a symbolic link) once, hands
// `bitsFor` its permission bits and its first `headSize` bytes (fewer when
// it is shorter), and gives the file the bits that returns where they
// differ, so that an unchanged file keeps its ctime. Returns the file's
// inode.
using ModeBitsRule = std::function<uint32_t(uint32_t bits, std::string_view head)>;
[[nodiscard]] Result<uint64_t> AdjustModeBits(const std::string& path, std::size_t headSize,
                                              const ModeBitsRule& bitsFor);

// The permission bits (07777) of a file, a symbolic link followed.
[[nodiscard]] Result<uint32_t> FileModeBits(const std::string& path);
[[nodiscard]] Status SetFileModeBits(const std::string& path, uint32_t bits);

// The identity of a file (not following a symbolic link) taken so that any
// later change of it shows: `exists` is false when it cannot be examined or
// its last change (ctime) lies in the system clock's current tick, where a
// change made right after could leave every field as it is. A program
// cannot set a file's ctime: every write, rename, link or change of mode
// moves it to the clock's time.
[[nodiscard]] FileSignature SettledFileSignature(const std::string& path);

}  // namespace platform
