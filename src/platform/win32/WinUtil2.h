// Small helpers shared by the Windows implementation files of processes,
// instances, secrets and output: UTF-8 <-> UTF-16 at the Win32 calls, the
// error of the call that has just failed, and a move-only kernel handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace platform::win32 {

// UTF-8 to UTF-16 for a W call; invalid sequences become U+FFFD.
[[nodiscard]] std::wstring Utf8ToWide(std::string_view text);
// UTF-16 from a W call to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string WideToUtf8(std::wstring_view text);

// The error of the call that has just failed: reads GetLastError() before
// anything else can change it, so call it right after the failing call.
[[nodiscard]] OsError LastWinError(std::string_view verb, std::string_view object);

// Owns a kernel handle and closes it once. Both null and
// INVALID_HANDLE_VALUE mean "none", as the API returns one or the other.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : FHandle(handle) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(OwnedHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  [[nodiscard]] bool IsValid() const { return FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE Get() const { return FHandle; }
  [[nodiscard]] HANDLE Release() { return std::exchange(FHandle, nullptr); }
  void Close() {
    if (IsValid()) CloseHandle(FHandle);
    FHandle = nullptr;
  }

 private:
  HANDLE FHandle = nullptr;
};

// The current user's security identifier as text ("S-1-5-21-..."); "" when
// the process token cannot tell.
[[nodiscard]] std::wstring CurrentUserSid();

}  // namespace platform::win32
