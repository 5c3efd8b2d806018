/*
 * Converts text between UTF-8 and UTF-16 by asking the Win32 call for the length first and filling
 * a string of that size second, turns the thread's last error into an OsError, and reads the
 * user's SID from the process token.
 */
#include "platform/win32/WinUtil2.h"

#include <sddl.h>

#include <memory>
#include <vector>

namespace platform::win32 {

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

OsError LastWinError(std::string_view verb, std::string_view object) {
  const DWORD code = GetLastError();
  return OsError::FromCode(static_cast<int>(code), verb, object);
}

std::wstring CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const OwnedHandle token(raw);
  DWORD size = 0;
  // This call is expected to fail: it only stores the size needed, so its result is not tested and
  // a size still at zero ends the attempt.
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  // ConvertSidToStringSidW allocates the text, and LocalFree is its counterpart; `sid` holds a
  // copy by now.
  LocalFree(text);
  return sid;
}

}  // namespace platform::win32
