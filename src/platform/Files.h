// Files and directories by name: what is there, reading, replacing, copying,
// linking and removing. Each OS implements it with its own file calls (the
// wide W functions and MoveFileExW on Windows, whose source undefines
// windows.h's CreateHardLink macro); paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace platform {

[[nodiscard]] bool FileExists(const std::string& path);       // a regular file (symlinks followed)
[[nodiscard]] bool DirectoryExists(const std::string& path);  // a directory (symlinks followed)
[[nodiscard]] bool IsSymlink(const std::string& path);        // the path itself is a symbolic link
[[nodiscard]] bool PathExists(const std::string& path);       // anything, a dangling symbolic link included

// Creates the directory and every missing parent. Success when it exists
// afterwards.
[[nodiscard]] Status ForceDirectories(const std::string& path);

// How CopyFileReplace sets the permission bits of the target.
enum class CopyModeBits : uint8_t {
  KeepTarget,  // an existing target keeps its bits, a new one takes the source's
  Program,     // as KeepTarget, plus the x bits where r bits are set
  FromSource,  // the source's bits, whatever the target had
};
// Copies a file by writing a temporary file beside the target and renaming it
// over the target, so a crash never leaves a torn file and a running
// executable can be replaced. The temporary file has its final mode before
// the rename: a program is never seen without its x bits.
[[nodiscard]] Status CopyFileReplace(const std::string& from, const std::string& to,
                                     CopyModeBits bits = CopyModeBits::KeepTarget);

// Gives the file `existing` the second name `link` (a hard link), which must
// not exist yet. A symbolic link is linked itself, never its target. Fails
// across file systems and on file systems without hard links.
[[nodiscard]] Status CreateHardLink(const std::string& existing, const std::string& link);
// Renames in one step: a file `to` is replaced atomically, so it never goes
// missing. Both names must lie on one file system.
[[nodiscard]] Status RenameReplace(const std::string& from, const std::string& to);
// Creates a new directory "<prefix>XXXXXX" (six letters or digits making the
// name unique) with mode 0700 and returns its path.
[[nodiscard]] Result<std::string> CreateUniqueDirectory(const std::string& prefix);

// Replaces `path` atomically with `data` (temporary file + fsync + rename).
// Errors read `Cannot write "<path>": <reason>`.
//
// The temporary file of an atomic replacement is ".<name>.XXXXXX" beside the
// target and is locked while it is written. One that a killed writer left
// behind (no longer locked) is removed by the next replacement of the same
// target; one still being written is left alone.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, const std::string& data);

// Reads a whole file. maxBytes caps what is read (content beyond it is ignored).
[[nodiscard]] Result<std::string> ReadFileBytes(const std::string& path, std::size_t maxBytes = SIZE_MAX);
// Reads a file from start to end, handing each piece (at most 1 MiB) to
// `sink` in order; for files too large to hold. Errors read
// `Cannot read "<path>": <reason>`.
[[nodiscard]] Status ReadFileChunks(const std::string& path,
                                    const std::function<void(const char* data, std::size_t size)>& sink);

struct FileSignature {  // identifies a file's content version on disk
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileSignature&) const = default;
};
[[nodiscard]] FileSignature StatFile(const std::string& path);

// The file system that holds `path`, or would hold it (a path not there yet
// is looked up at its nearest existing parent): the bytes that a writer who
// is not the administrator may still use there, and the directory where it
// is mounted. Errors read `Cannot examine "<path>": <reason>`.
struct FileSystemSpace {
  uint64_t available = 0;
  std::string mountPoint;
};
[[nodiscard]] Result<FileSystemSpace> SpaceOf(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // a real directory, never a symbolic link
  bool isSymlink = false;
};
// Entries of a directory, without "." and "..".
[[nodiscard]] Result<std::vector<DirEntry>> ListDirectory(const std::string& dir);
// What a path itself is; a symbolic link is not followed.
enum class FileKind : uint8_t { Missing, Regular, Directory, Symlink, Fifo, Socket, CharDevice, BlockDevice, Other };
[[nodiscard]] FileKind FileKindOf(const std::string& path);
// Creates the new file `path` holding `data`, readable and writable by its
// owner alone whatever the umask. The file appears under its name only once
// it is whole, and an existing file of that name is never replaced: the error
// then has the class ErrorClass::AlreadyExists. Errors read
// `Cannot create file "<path>": <reason>`.
[[nodiscard]] Status CreatePrivateFile(const std::string& path, const std::string& data);
[[nodiscard]] Status RemoveFile(const std::string& path);  // unlink (a symlink itself, never its target)
[[nodiscard]] Status RemoveEmptyDirectory(const std::string& path);
[[nodiscard]] Status SetExecutable(const std::string& path);  // adds the x bits where r bits are set

// A new file opened for writing (an existing file is emptied). Closed by
// Close(), which reports whether everything written reached the file, or by
// the destructor, which cannot report it.
class WritableFile {
 public:
  // Errors read `Cannot create file "<path>": <reason>`.
  [[nodiscard]] static Result<WritableFile> Create(const std::string& path);

  WritableFile() = default;
  ~WritableFile();
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  [[nodiscard]] bool IsOpen() const { return FHandle != -1; }
  [[nodiscard]] const std::string& Path() const { return FPath; }
  // Writes every byte; errors read `Cannot write "<path>": <reason>`.
  [[nodiscard]] Status Write(const void* data, std::size_t size);
  // Closes the file (also when it reports a failure); closing a closed file
  // succeeds.
  [[nodiscard]] Status Close();

 private:
  WritableFile(intptr_t handle, std::string path) : FHandle(handle), FPath(std::move(path)) {}
  intptr_t FHandle = -1;  // the OS's handle of the open file (a descriptor on POSIX)
  std::string FPath;
};

}  // namespace platform
