// Helpers shared by the Windows implementation files: UTF-8 <-> UTF-16 at
// the Win32 calls, the last error as an OsError, move-only handle owners and
// the temporary files of atomic replacements. Only win32/ sources include
// this header (it includes windows.h).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h names macros after functions; ours of the same name must win.
#undef CreateHardLink
#undef OutputDebugString

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace platform::win32 {

// Error numbers that older SDK headers lack.
inline constexpr DWORD ErrorDirectoryNotSupported = 336;     // ERROR_DIRECTORY_NOT_SUPPORTED
inline constexpr DWORD ErrorDiskQuotaExceeded = 1295;        // ERROR_DISK_QUOTA_EXCEEDED
inline constexpr DWORD ErrorReparsePointEncountered = 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD rather than
// failing: a name that cannot be converted then names no file at all.
[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);

// The error of the call that has just failed: reads GetLastError() before
// anything else can change it, so call it right after the failing call.
[[nodiscard]] OsError LastError(std::string_view verb, std::string_view object);

// '/' and '\' both separate names on Windows.
[[nodiscard]] inline bool IsDelimiter(char c) { return c == '/' || c == '\\'; }
// Index of the last delimiter, npos when there is none.
[[nodiscard]] std::size_t LastDelimiter(std::string_view path);
// How long the root of `path` is: "C:\" or "C:" (3 or 2), "\\server\share\"
// (to the share's end), "/" or "\" (1); 0 for a relative path.
[[nodiscard]] std::size_t RootLength(std::string_view path);
// The path without trailing delimiters, its root left whole.
[[nodiscard]] std::string WithoutTrailingDelimiters(std::string path);

// A kernel handle owned by one object: closed by its destructor, never twice.
// Both null and INVALID_HANDLE_VALUE mean "none" (the API returns one or the
// other on failure); either is stored as INVALID_HANDLE_VALUE, so Get() of an
// empty owner is not null: test IsOpen() before handing it on where null
// means "no handle".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : FHandle(h ? h : INVALID_HANDLE_VALUE) {}
  ~UniqueHandle();
  UniqueHandle(UniqueHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] bool IsOpen() const { return FHandle != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE Get() const { return FHandle; }
  [[nodiscard]] HANDLE Release() { return std::exchange(FHandle, INVALID_HANDLE_VALUE); }
  // Closes now; false (GetLastError set) when CloseHandle failed.
  [[nodiscard]] bool Close();

 private:
  HANDLE FHandle = INVALID_HANDLE_VALUE;
};

// The classes keep handles as intptr_t (-1: none), which INVALID_HANDLE_VALUE is.
[[nodiscard]] inline intptr_t ToIntHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }
[[nodiscard]] inline HANDLE ToHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Reads into `buf` (repeating short reads): bytes read, 0 at the end; false
// with GetLastError set on failure.
[[nodiscard]] bool ReadSome(HANDLE h, void* buf, std::size_t size, std::size_t& got);
// Appends what `h` holds up to its end, at most `maxBytes` in all, to `out`.
[[nodiscard]] bool ReadUpTo(HANDLE h, std::size_t maxBytes, std::string& out);
// Writes every byte; false with GetLastError set on failure.
[[nodiscard]] bool WriteAll(HANDLE h, const void* data, std::size_t size);

// Attributes of the path itself (a link not followed); INVALID_FILE_ATTRIBUTES
// when it cannot be examined.
[[nodiscard]] DWORD AttributesOf(const std::string& path);
// A directory entry that is a reparse point (a symbolic link, a junction)
// counts as a link: it is never followed into.
[[nodiscard]] inline bool IsLinkAttributes(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
// Opens the path for examining only (no read or write access), following a
// link unless `followLinks` is false; directories open too.
[[nodiscard]] UniqueHandle OpenForExamining(const std::string& path, bool followLinks);

// Creates `path` and its missing parents; success when it is a directory
// afterwards. Errors read `Cannot create directory "<path>": <reason>`.
[[nodiscard]] Status MakeDirectories(const std::string& path);

// A temporary file ".<name>.XXXXXX" (six letters or digits). It is opened
// without FILE_SHARE_DELETE for as long as `handle` is open, which is the
// lock on it: RemoveStaleTemporaries cannot delete it meanwhile.
struct TemporaryFile {
  std::string path;  // full: the directory given + the temporary name
  std::string name;  // the temporary name alone
  UniqueHandle handle;
};
// Makes it in `dir` ("" or ending in a delimiter) for the file `name` there,
// opened for reading and writing. Errors name `shownAs` with `verb`.
[[nodiscard]] Result<TemporaryFile> CreateTemporaryIn(const std::string& dir, const std::string& name,
                                                      std::string_view verb, const std::string& shownAs,
                                                      SECURITY_ATTRIBUTES* security = nullptr);
// Makes it beside `target`. Errors name `target` with `verb`.
[[nodiscard]] Result<TemporaryFile> CreateTemporaryBeside(const std::string& target, std::string_view verb,
                                                          SECURITY_ATTRIBUTES* security = nullptr);
// Removes the temporaries of the file `name` in `dir` that no live writer
// holds. Best effort; a failure removes less.
void RemoveStaleTemporaries(const std::string& dir, const std::string& name);

// MoveFileExW replacing the target (a read-only one too), written through
// to the disk; false with GetLastError set.
[[nodiscard]] bool MoveReplace(const std::string& from, const std::string& to);
// The open file is a reparse point (opened with FILE_FLAG_OPEN_REPARSE_POINT:
// a link itself).
[[nodiscard]] bool IsReparsePoint(HANDLE h);

// The quoting of CommandLineToArgvW: one argument as the command line holds it.
[[nodiscard]] std::wstring QuoteArgument(const std::wstring& arg);

// The current user's security identifier as text ("S-1-5-21-..."); "" when
// the process token cannot tell.
[[nodiscard]] std::wstring CurrentUserSid();

// Times of the file system (100 ns since 1601) as nanoseconds since 1970.
[[nodiscard]] int64_t FileTimeToUnixNs(int64_t fileTime);

}  // namespace platform::win32
