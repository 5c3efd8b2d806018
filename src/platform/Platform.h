// The operating-system layer: the only code that calls the OS directly.
// Plain functions and small RAII types; the POSIX implementation lives in
// posix/, a Windows one would live in win32/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// ---- paths and files -------------------------------------------------------

// Full path of the running executable file (/proc/self/exe).
std::string ExecutablePath();

// Directory of the running executable with a trailing '/', unless a test has
// set an override (SetApplicationDirOverride). Every file of the system is
// named relative to it.
std::string ApplicationDir();
// Tests point the whole system at a temporary directory; "" removes it.
// The directory gets a trailing '/' if it lacks one.
void SetApplicationDirOverride(const std::string& dir);

bool FileExists(const std::string& path);       // a regular file (symlinks followed)
bool DirectoryExists(const std::string& path);  // a directory (symlinks followed)
// Creates the directory and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& path);

// Copies a file by writing a temporary file beside the target and renaming it
// over the target, so a crash never leaves a torn file and a running
// executable can be replaced. The target keeps its mode when it existed,
// otherwise takes the source's mode. false (errno set) on failure.
bool CopyFileReplace(const std::string& from, const std::string& to);

// Replaces `path` atomically with `data` (temporary file + fsync + rename).
// Returns "" on success, otherwise the OS error text.
std::string WriteFileAtomic(const std::string& path, const std::string& data);

// Reads a whole file; std::nullopt when it cannot be opened. maxBytes caps what
// is read (content beyond it is ignored).
std::optional<std::string> ReadFileBytes(const std::string& path, std::size_t maxBytes = SIZE_MAX);

struct FileSignature {  // identifies a file's content version on disk
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileSignature&) const = default;
};
FileSignature StatFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // a real directory, never a symbolic link
  bool isSymlink = false;
};
// Entries of a directory, without "." and "..". Empty when it cannot be read.
std::vector<DirEntry> ListDirectory(const std::string& dir);
bool IsSymlink(const std::string& path);        // the path itself is a symbolic link
bool RemoveFile(const std::string& path);       // unlink (a symlink itself, never its target)
bool RemoveEmptyDirectory(const std::string& path);
bool SetExecutable(const std::string& path);    // adds the x bits where r bits are set

// ---- processes ---------------------------------------------------------------

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeName;  // executable file name without directory
};
// Snapshot of running processes in ascending process id order.
std::vector<ProcessEntry> ProcessSnapshot();
// Ends the process at once (SIGKILL); true when the signal was delivered.
bool TerminateProcess(uint32_t pid);

// Starts `program` with the given arguments (argv[1..]), inheriting the
// environment, the current directory and the standard streams (no other
// descriptor). Returns the process id, or -1 when the program could not be
// started.
int64_t SpawnProcess(const std::string& program, const std::vector<std::string>& args);
// Waits without a time limit until the process (a child) has ended; its exit
// status, 128 + the signal number when a signal ended it, or -1.
int WaitProcess(int64_t pid);
// Splits a parameter text into arguments at blanks outside double quotes,
// removing the quotes (the way a C runtime splits a command line).
std::vector<std::string> SplitParameters(const std::string& params);
// The shell's "open": an executable file is spawned with `params` split into
// arguments, anything else is handed to xdg-open. Does not wait (the ended
// child is reaped in the background). false when nothing could be started or
// the file does not exist (a URL is handed on as it is).
bool ShellOpen(const std::string& file, const std::string& params);

// ---- misc ------------------------------------------------------------------------

// The debugger-output channel: standard error, the text unchanged plus a line end.
void OutputDebugString(const std::string& text);
std::string ComputerName();
// System default language as a Windows language id: zh_CN -> 2052,
// zh_TW/zh_HK -> 1028, anything else 1033.
int SystemDefaultLanguageId();

// ---- per-user secret protection ------------------------------------------------

// Protects a secret for the current user (libsodium secretbox under a random
// per-user key kept in a file readable only by that user, created on first
// need with mode 0600). Returns the sealed bytes: nonce and ciphertext; ""
// when no key can be had (the secret is then not kept at all).
std::string ProtectSecret(const std::string& clear);
// Opens what ProtectSecret sealed; std::nullopt when it cannot (another user,
// another key, damaged data).
std::optional<std::string> UnprotectSecret(const std::string& sealed);
// Where the per-user key lives; tests point it at a temporary file ("" resets).
void SetSecretKeyFileOverride(const std::string& path);

}  // namespace platform
