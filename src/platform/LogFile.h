// The user's state directory and a log file that several processes append
// whole lines to. Windows would take %LOCALAPPDATA% and append through a
// handle opened with FILE_APPEND_DATA alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace platform {

// Where programs keep what outlives a run but is no document of the user's
// (logs, history): $XDG_STATE_HOME when it holds an absolute path, else
// <home>/.local/state, with home from $HOME or else the user database. No
// trailing '/'; "" when no home can be found.
[[nodiscard]] std::string UserStateDir();

// A log file that processes of one or several users share: each line goes to
// the end of the file in one append, so lines of different processes follow
// each other whole, never torn. A file that has reached its cap is renamed
// to "<path>.1" (replacing an older one) and a new one begun; processes that
// rotate at the same moment rotate once, and one that still holds the file
// renamed away follows to the new one.
class SharedLogFile {
 public:
  // Opens `path` for appending, creating it (mode 0600) and its missing
  // directories (mode 0700). Errors read `Cannot open "<path>": <reason>`,
  // or `Cannot create directory ...` for its directory.
  [[nodiscard]] static Result<SharedLogFile> Open(const std::string& path);

  SharedLogFile() = default;
  ~SharedLogFile();
  SharedLogFile(SharedLogFile&& other) noexcept
      : FHandle(std::exchange(other.FHandle, -1)), FPath(std::move(other.FPath)) {}
  SharedLogFile& operator=(SharedLogFile&& other) noexcept;
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;

  [[nodiscard]] bool IsOpen() const { return FHandle != -1; }
  [[nodiscard]] const std::string& Path() const { return FPath; }
  // Appends `line` as it is (the caller ends it with a line break) with one
  // write, after rotating when the file already holds `maxBytes` or more.
  // Errors read `Cannot write "<path>": <reason>` (or `Cannot rename ...`
  // when the rotation failed; the line is then not written).
  [[nodiscard]] Status Append(std::string_view line, std::uint64_t maxBytes);

 private:
  SharedLogFile(intptr_t handle, std::string path) : FHandle(handle), FPath(std::move(path)) {}
  [[nodiscard]] Status Rotate(std::uint64_t maxBytes);

  intptr_t FHandle = -1;  // the OS's handle of the open file
  std::string FPath;
};

}  // namespace platform
