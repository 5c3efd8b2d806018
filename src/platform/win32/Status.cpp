// The Windows side of the error form: system error codes (GetLastError),
// their classes and texts.
#include "platform/Status.h"

#include "platform/win32/WinUtil.h"

namespace platform {

// Returns the system's US English text without its closing punctuation, so that it can stand
// inside a longer message: "Access is denied." with its line break becomes "Access is denied". A
// code the system has no text for gives "Unknown error " and the number.
std::string ErrorText(int code) {
  wchar_t* text = nullptr;
  // FORMAT_MESSAGE_IGNORE_INSERTS keeps placeholders such as %1 as they are; no arguments are
  // passed to fill them. The system allocates the buffer, hence the LocalFree below.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                     reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message;
  if (n > 0 && text) message.assign(text, n);
  if (text) LocalFree(text);
  // The system's texts end with a full stop and a line break.
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  return message.empty() ? "Unknown error " + std::to_string(code) : win32::Narrow(message);
}

// Several codes fall into one class, and a code not listed is Other.
ErrorClass ClassifyError(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_NETWORK_ACCESS_DENIED:
      return ErrorClass::NoPermission;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case win32::ErrorDiskQuotaExceeded:
      return ErrorClass::NoSpace;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorClass::NotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorClass::AlreadyExists;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return ErrorClass::TimedOut;
    default:
      return ErrorClass::Other;
  }
}

// Picks one code to stand for a class, such that ClassifyError gives the same class back. The
// other direction loses detail: ERROR_PATH_NOT_FOUND becomes NotFound, which becomes
// ERROR_FILE_NOT_FOUND.
int ErrorCodeOf(ErrorClass errorClass) {
  switch (errorClass) {
    case ErrorClass::NoPermission:
      return ERROR_ACCESS_DENIED;
    case ErrorClass::NoSpace:
      return ERROR_DISK_FULL;
    case ErrorClass::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case ErrorClass::AlreadyExists:
      return ERROR_ALREADY_EXISTS;
    case ErrorClass::TimedOut:
      return ERROR_TIMEOUT;
    case ErrorClass::Other:
      break;
  }
  // Zero is not listed in ClassifyError, so it reads as Other again.
  return 0;
}

}  // namespace platform
