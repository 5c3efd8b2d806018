// The operating-system layer: the only code that calls the OS directly.
// Plain functions and small move-only owners of OS handles; the POSIX
// implementation lives in posix/, a Windows one would live in win32/. Every
// call that can fail reports it in the one form of Status.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace platform {

// ---- paths -----------------------------------------------------------------------

// The directory part of a path with its trailing delimiter ("/a/b/c" ->
// "/a/b/"), "" for a bare name. ExtractFilePath(p) + ExtractFileName(p) == p.
[[nodiscard]] std::string ExtractFilePath(const std::string& path);
// The name after the last delimiter ("/a/b/c" -> "c"); "" when the path ends
// with a delimiter.
[[nodiscard]] std::string ExtractFileName(const std::string& path);

// Full path of the running executable file (/proc/self/exe); "" when the
// system cannot tell.
[[nodiscard]] std::string ExecutablePath();

// Directory of the running executable with a trailing '/', unless a test has
// set an override (SetApplicationDirOverride). Every file of the system is
// named relative to it.
[[nodiscard]] std::string ApplicationDir();
// Tests point the whole system at a temporary directory; "" removes it.
// The directory gets a trailing '/' if it lacks one.
void SetApplicationDirOverride(const std::string& dir);

// ---- files and directories ----------------------------------------------------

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

struct FileSignature {  // identifies a file's content version on disk
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileSignature&) const = default;
};
[[nodiscard]] FileSignature StatFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // a real directory, never a symbolic link
  bool isSymlink = false;
};
// Entries of a directory, without "." and "..".
[[nodiscard]] Result<std::vector<DirEntry>> ListDirectory(const std::string& dir);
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

// ---- processes ---------------------------------------------------------------

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeName;  // executable file name without directory
};
// Snapshot of running processes in ascending process id order.
[[nodiscard]] Result<std::vector<ProcessEntry>> ProcessSnapshot();
// Ends the process at once (SIGKILL); success when the signal was delivered.
[[nodiscard]] Status TerminateProcess(uint32_t pid);

// A started child process. Wait() collects its end; a child that nobody
// waited for is collected in the background once the owner is gone (it is
// never stopped), so it never lingers as a zombie.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] uint32_t Pid() const { return FPid; }
  // Waits without a time limit until the process has ended: its exit status,
  // or 128 + the signal number when a signal ended it. Once only.
  [[nodiscard]] Result<int> Wait();

 private:
  friend Result<ChildProcess> SpawnChild(const std::string&, const std::vector<std::string>&, bool);
  ChildProcess(uint32_t pid, std::string program) : FPid(pid), FProgram(std::move(program)) {}
  void Release() noexcept;  // hands an unwaited child to the background

  uint32_t FPid = 0;  // 0: no child (moved from, or already waited for)
  std::string FProgram;
};

// Starts `program` with the given arguments (argv[1..]), inheriting the
// environment, the current directory and the standard streams (no other
// descriptor). Errors read `Cannot start "<program>": <reason>`.
[[nodiscard]] Result<ChildProcess> SpawnProcess(const std::string& program, const std::vector<std::string>& args);
// Splits a parameter text into arguments at blanks outside double quotes,
// removing the quotes (the way a C runtime splits a command line).
[[nodiscard]] std::vector<std::string> SplitParameters(const std::string& params);
// The shell's "open": an executable file is spawned with `params` split into
// arguments, anything else is handed to xdg-open. Does not wait (the ended
// child is collected in the background). Fails when nothing could be started
// or the file does not exist (a URL is handed on as it is).
[[nodiscard]] Status ShellOpen(const std::string& file, const std::string& params);

// ---- misc ------------------------------------------------------------------------

// The debugger-output channel: standard error, the text unchanged plus a line
// end. Best effort: there is nowhere to report a failure of it.
void OutputDebugString(const std::string& text);
// The computer's name; "" when the system cannot tell.
[[nodiscard]] std::string ComputerName();
// System default language as a Windows language id: zh_CN -> 2052,
// zh_TW/zh_HK -> 1028, anything else 1033.
[[nodiscard]] int SystemDefaultLanguageId();

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The wall-clock time now in the local time zone.
[[nodiscard]] LocalTime LocalTimeNow();

// ---- per-user secret protection ------------------------------------------------

// Protects a secret for the current user (libsodium secretbox under a random
// per-user key kept in a file only that user may read or write, created on
// first need with mode 0600 in directories created with mode 0700). Returns
// the sealed bytes: nonce and ciphertext. A key file that group or others
// may read or write is refused, never used.
[[nodiscard]] Result<std::string> ProtectSecret(const std::string& clear);
// Opens what ProtectSecret sealed. Fails on another user's or another key,
// on damaged data, and on a key file that others may read or write.
[[nodiscard]] Result<std::string> UnprotectSecret(const std::string& sealed);
// Where the per-user key lives; tests point it at a temporary file ("" resets).
void SetSecretKeyFileOverride(const std::string& path);

}  // namespace platform
