// The POSIX side of the error form: errno values, their classes and texts.
#include "platform/Status.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// strerror_r comes in two forms; the overload that fits picks the text.
[[maybe_unused]] const char* PickText(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }  // XSI
[[maybe_unused]] const char* PickText(const char* text, const char*) { return text; }               // GNU

}  // namespace

std::string ErrorText(int code) {
  char buf[256] = {};
  const char* text = PickText(strerror_r(code, buf, sizeof buf), buf);
  return text && *text ? std::string(text) : "Unknown error " + std::to_string(code);
}

ErrorClass ClassifyError(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorClass::NoPermission;
    case ENOSPC:
    case EDQUOT:
      return ErrorClass::NoSpace;
    case ENOENT:
      return ErrorClass::NotFound;
    case EEXIST:
      return ErrorClass::AlreadyExists;
    case ETIMEDOUT:
      return ErrorClass::TimedOut;
    default:
      return ErrorClass::Other;
  }
}

int ErrorCodeOf(ErrorClass errorClass) {
  switch (errorClass) {
    case ErrorClass::NoPermission:
      return EACCES;
    case ErrorClass::NoSpace:
      return ENOSPC;
    case ErrorClass::NotFound:
      return ENOENT;
    case ErrorClass::AlreadyExists:
      return EEXIST;
    case ErrorClass::TimedOut:
      return ETIMEDOUT;
    case ErrorClass::Other:
      break;
  }
  return 0;
}

}  // namespace platform
