// The operating-system layer: the only code that calls the OS directly.
// Plain functions and small move-only owners of OS handles; the POSIX
// implementation lives in posix/, a Windows one would live in win32/. Every
// call that can fail reports it in the one form of Status.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
// then has the code EEXIST. Errors read `Cannot create file "<path>": <reason>`.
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

// A file written beneath a directory that others may have tampered with, and
// put in place only once it is whole. No symbolic link is followed from the
// base directory's own last component down: a link in place of the base
// directory or of a sub-directory fails the creation, and a link in place of
// the file itself is replaced, never written through (so a file cannot be
// made to land anywhere else). The content goes to a temporary file
// ".<name>.XXXXXX" in the file's own directory; Commit renames it over the
// name, and an owner that goes without committing removes it, so the file
// under the name is either the earlier one or the new one, never a part.
// (The temporary file of a writer that was killed stays behind.)
class StagedFile {
 public:
  // `relativePath` is '/'-separated below `baseDir` and must not reach out of
  // it (no ".." segment, not absolute). The parent of `baseDir` is reached
  // as the system resolves it; `baseDir` and the directories of
  // `relativePath` are created where missing. Errors read
  //   `Cannot create directory "<directory of the file>/": <reason>`, where
  //     a link in the way gives the reason `"<link>" is a symbolic link`;
  //   `Cannot create file "<path>": <reason>` (a directory under the name
  //     gives "Is a directory").
  [[nodiscard]] static Result<StagedFile> CreateBeneath(const std::string& baseDir, const std::string& relativePath);

  // The directories that files beneath one base directory are created in,
  // opened once (as CreateBeneath opens them) and kept open, the latest
  // MaxOpen of them, until this goes: a list of many files in a few
  // directories does not open and close each file's directories again, and a
  // list spread over many directories holds no more descriptors than that.
  class Directories {
   public:
    explicit Directories(std::string baseDir) : FBase(std::move(baseDir)) {}
    ~Directories();
    Directories(const Directories&) = delete;
    Directories& operator=(const Directories&) = delete;
    [[nodiscard]] const std::string& Base() const { return FBase; }
    static constexpr std::size_t MaxOpen = 16;

   private:
    friend class StagedFile;
    std::string FBase;
    // The OS's handles of the directories kept open, with their path
    // relative to the base ("" for the base itself); when full, the next one
    // takes the place of the one opened longest ago (FNext).
    std::vector<std::pair<std::string, intptr_t>> FOpen;
    std::size_t FNext = 0;
  };
  // As CreateBeneath(dirs.Base(), relativePath); the file's directory comes
  // from `dirs` when it was opened there before.
  [[nodiscard]] static Result<StagedFile> CreateBeneath(Directories& dirs, const std::string& relativePath);

  StagedFile() = default;
  // Removes the temporary file unless Commit succeeded.
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Continues a file that an earlier StagedFile kept (Keep) at `keptPath`
  // ('/'-separated, beneath `baseDir`, opened without following a link):
  // the kept bytes are the start of the content and writes append to them.
  // On Commit the kept file becomes the file under the name; an owner that
  // goes without committing removes it. Errors as CreateBeneath's, and
  // `Cannot read "<kept path>": <reason>` when it cannot be opened (ENOENT
  // when there is none).
  [[nodiscard]] static Result<StagedFile> ContinueBeneath(const std::string& baseDir, const std::string& relativePath,
                                                          const std::string& keptPath);

  // Where the file goes: baseDir + "/" + relativePath.
  [[nodiscard]] const std::string& Path() const { return FPath; }
  // Where the content is until Commit; it can be read there meanwhile.
  [[nodiscard]] const std::string& TemporaryPath() const { return FTempPath; }
  // Bytes of the content so far (kept and written).
  [[nodiscard]] std::int64_t Size() const { return FSize; }
  // Appends every byte with one system call where it can: callers that get
  // data in small pieces gather them first. Errors read
  // `Cannot write "<path>": <reason>`.
  [[nodiscard]] Status Write(const void* data, std::size_t size);
  // Appends `head` and then `data` with one system call where it can (for a
  // caller that gathered small pieces and meets a large one).
  [[nodiscard]] Status Write(const void* head, std::size_t headSize, const void* data, std::size_t size);
  // Hands the content from its start to `sink` in pieces of at most 1 MiB
  // (for the kept bytes of a continued file). Errors read
  // `Cannot read "<path>": <reason>`.
  [[nodiscard]] Status ReadBack(const std::function<void(const char* data, std::size_t size)>& sink);
  // Hands the content from byte `from` up to byte `to` to `sink`, read into
  // `buffer` (`bufferSize` bytes at a time) without moving where writes go:
  // another thread may read what was written while writes go on. Errors as
  // ReadBack's.
  [[nodiscard]] Status ReadRange(std::int64_t from, std::int64_t to, char* buffer, std::size_t bufferSize,
                                 const std::function<void(const char* data, std::size_t size)>& sink) const;
  // Empties the content: writing starts again from nothing.
  [[nodiscard]] Status Restart();
  // Moves the content to `keptPath` beneath the
  // base directory (replacing what is there; no link followed), where
  // ContinueBeneath takes it up later. The name stays as it was; the object
  // is empty afterwards, also when this fails (the content is then gone).
  [[nodiscard]] Status Keep(const std::string& keptPath);
  // Closes the temporary file and renames it over the name. Errors read `Cannot write "<path>": <reason>`; the temporary file
  // is then removed and whatever was under the name stays.
  [[nodiscard]] Status Commit();

 private:
  void Discard() noexcept;
  [[nodiscard]] static Result<StagedFile> Create(const std::string& baseDir, const std::string& relativePath,
                                                 Directories* dirs);

  std::string FBase;      // baseDir without trailing '/'
  intptr_t FDir = -1;     // the OS's handle of the file's directory
  intptr_t FTempDir = -1; // the directory of the temporary file when it is not FDir
  intptr_t FHandle = -1;  // the open temporary file
  std::string FPath, FTempPath, FName, FTempName;  // FTempName "" once committed
  std::int64_t FSize = 0;
  bool FWritten = false;  // content may be there: kept, or a write was tried
};

// Small files beneath a directory, reached without following a symbolic link
// from `baseDir`'s own last component down (as StagedFile does); for data
// that one run leaves for the next. `relativePath` is '/'-separated.
// Reads at most `maxBytes`; errors read `Cannot read "<path>": <reason>`.
[[nodiscard]] Result<std::string> ReadFileBeneath(const std::string& baseDir, const std::string& relativePath,
                                                  std::size_t maxBytes);
// Replaces the file with `data` (temporary file + rename, no flush to the
// disk: losing it in a crash costs only a later re-download), creating
// missing directories. Errors read `Cannot write "<path>": <reason>`.
[[nodiscard]] Status WriteFileBeneath(const std::string& baseDir, const std::string& relativePath,
                                      const std::string& data);
// Removes the file (a link itself, never its target); a missing file or
// directory is success.
[[nodiscard]] Status RemoveFileBeneath(const std::string& baseDir, const std::string& relativePath);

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
// The operating system and the machine's architecture as a user agent names
// them ("Linux x86_64"); "" when the system cannot tell.
[[nodiscard]] std::string OsDescription();
// System default language as a Windows language id: zh_CN -> 2052,
// zh_TW/zh_HK -> 1028, anything else 1033.
[[nodiscard]] int SystemDefaultLanguageId();

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The wall-clock time now in the local time zone.
[[nodiscard]] LocalTime LocalTimeNow();

// ---- advisory locks between processes -------------------------------------------

// An exclusive advisory lock on a lock file, held until the owner goes. It
// serialises cooperating writers, in this process or others; it stops
// nobody who does not ask for it.
class FileLock {
 public:
  // Creates the lock file when needed and waits until the lock is had.
  // Errors read `Cannot lock "<path>": <reason>`.
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& lockPath);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(intptr_t handle) : FHandle(handle) {}
  intptr_t FHandle = -1;  // the OS's handle of the open lock file
};

// ---- one working instance per user ----------------------------------------------

// A named block of shared memory of the current user, owned by at most one
// live process. Ownership is a lock that the kernel releases when the owning
// process ends, also by a crash, so a block left by a dead owner never keeps
// a later process from owning it. Other users' blocks of the same name are
// separate ones.
class SharedMemory {
 public:
  // Opens the block `name` (no '/') and maps `size` bytes of it for reading
  // and writing. The caller becomes the owner when no live process owns the
  // block: it is created when missing, and an owner's block starts zeroed.
  // Otherwise the caller maps the live owner's block as a visitor. With
  // `createIfMissing` false, a block without a live owner counts as missing:
  // the error then has the code ENOENT and nothing is created. Errors read
  // `Cannot open shared memory "<name>": <reason>`.
  [[nodiscard]] static Result<SharedMemory> Open(const std::string& name, std::size_t size, bool createIfMissing);

  SharedMemory() = default;
  // Unmaps the block; an owner also removes its name, so that the block
  // goes with its last user.
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  [[nodiscard]] bool IsOwner() const { return FOwner; }
  [[nodiscard]] void* Data() const { return FData; }

 private:
  void Release() noexcept;

  intptr_t FHandle = -1;  // the OS's handle of the block (holds the owner's lock)
  void* FData = nullptr;
  std::size_t FSize = 0;
  bool FOwner = false;
  std::string FOsName;
};

// A named point where other processes of the current user ask this one for
// something and wait for its answer. The name is free again when the process
// ends. Serve runs on one thread; Stop may be called from any other.
class RequestChannel {
 public:
  // Errors read `Cannot listen "<name>": <reason>` (the name is taken while
  // another live process listens under it).
  [[nodiscard]] static Result<std::unique_ptr<RequestChannel>> Listen(const std::string& name);
  ~RequestChannel();
  RequestChannel(const RequestChannel&) = delete;
  RequestChannel& operator=(const RequestChannel&) = delete;

  // Waits for requests until Stop; runs `handle` for each and then answers
  // it. A request from another user, or one that is not sent within a second
  // of connecting, is dropped unanswered.
  void Serve(const std::function<void()>& handle);
  // Makes Serve return (at once, or after the request it is handling).
  void Stop();

 private:
  RequestChannel(int listener, int wakeRead, int wakeWrite);
  int FListener, FWakeRead, FWakeWrite;
};

// Sends a request to the channel `name` and waits at most `timeoutMs` for its
// answer. Errors read `Cannot send a request to "<name>": <reason>`; a
// channel that did not answer in time gives ETIMEDOUT.
[[nodiscard]] Status SendRequest(const std::string& name, int timeoutMs);

// The id of the running process.
[[nodiscard]] uint32_t CurrentProcessId();

// ---- termination requests --------------------------------------------------------

// Turns SIGTERM and SIGINT (a logout, kill, Ctrl+C) from the immediate end of
// the process into a request that the program's event loop handles like any
// other input: from the installation on, each such signal makes
// TerminationRequestHandle() readable. Installs once per process; later
// calls succeed without doing anything. Errors read
// `Cannot watch "termination signals": <reason>`.
[[nodiscard]] Status InstallTerminationRequests();
// The descriptor to watch for readability; -1 before the installation.
[[nodiscard]] intptr_t TerminationRequestHandle();
// Reads the pending requests away; true when there was at least one.
bool ConsumeTerminationRequests();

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
