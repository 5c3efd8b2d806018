// Small helpers shared by the POSIX implementation files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Status.h"
#include "platform/posix/Handles.h"

namespace platform::posix {

// The error of the call that has just failed: reads errno before anything
// else can change it, so call it right after the failing call.
[[nodiscard]] OsError LastError(std::string_view verb, std::string_view object);

// Target of a symbolic link; "" when it cannot be read.
[[nodiscard]] std::string ReadLink(const std::string& path);
// read() repeated on EINTR: bytes read, 0 at the end, -1 on error.
[[nodiscard]] ssize_t ReadSome(int fd, void* buf, std::size_t size);
// Appends what `fd` holds up to its end, at most `maxBytes` in all, to
// `out`; false with errno set on failure.
[[nodiscard]] bool ReadUpTo(int fd, std::size_t maxBytes, std::string& out);
// Writes every byte (repeating on EINTR and short writes); false with errno
// set on failure.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t size);
// Writes `head` and then `data` with one writev where the system takes both
// at once; otherwise as WriteAll.
[[nodiscard]] bool WriteAll(int fd, const void* head, std::size_t headSize, const void* data, std::size_t size);

// Creates `path` and its missing parents. With `exactMode` != 0 every
// directory created here gets exactly that mode whatever the umask;
// directories that existed are left as they are.
[[nodiscard]] Status MakeDirectories(const std::string& path, mode_t exactMode = 0);

// Takes an exclusive flock on `fd`, waiting for it (repeating on EINTR);
// false with errno set on failure.
[[nodiscard]] bool LockExclusive(int fd);
// The same file: device and inode agree.
[[nodiscard]] bool SameFile(const struct stat& a, const struct stat& b);

// A temporary file ".<name>.XXXXXX", locked (flock) for as long as `fd` is
// open so that RemoveStaleTemporaries never takes it while it is written.
struct TemporaryFile {
  std::string path;  // as the maker says: beside a target, or within a directory
  FileDescriptor fd;
};
// Makes it in the open directory `dirFd` for the file `name` there, created
// with `mode` (under the umask); `path` is its name in that directory. No
// symbolic link is followed. Errors name `shownAs` with `verb`.
[[nodiscard]] Result<TemporaryFile> CreateTemporaryAt(int dirFd, const std::string& name, std::string_view verb,
                                                      const std::string& shownAs, mode_t mode = 0600);
// Makes it beside `target`, mode 0600; `path` is its full path. Errors name
// `target` with `verb`.
[[nodiscard]] Result<TemporaryFile> CreateTemporaryBeside(const std::string& target, std::string_view verb);
// Removes the temporaries of `target` that no live writer holds: those left by
// a writer that was killed. Best effort; a failure removes less.
void RemoveStaleTemporaries(const std::string& target);
// The same for the file `name` in the open directory `dirFd`; no symbolic
// link is followed.
void RemoveStaleTemporariesAt(int dirFd, const std::string& name);

}  // namespace platform::posix
