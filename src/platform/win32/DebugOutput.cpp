// The debugger-output channel on Windows: OutputDebugStringW for a debugger
// or a viewer of debug output, and standard error as on other systems.
#include "platform/win32/WinUtil.h"

// windows.h maps this name to OutputDebugStringW; ours is a function of its own.
#undef OutputDebugString

#include "platform/DebugOutput.h"

namespace platform {

void OutputDebugString(const std::string& text) {
  const std::string line = text + "\n";
  const std::wstring wide = win32::Widen(line);
  OutputDebugStringW(wide.c_str());
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  // A console shows UTF-16 text correctly whatever its code page; a file or a
  // pipe gets the UTF-8 bytes unchanged. One write each, so that lines of
  // several threads never interleave.
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

}  // namespace platform
