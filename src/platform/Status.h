// The one error form of the OS layer: every call that can fail returns a
// Status (success or an OsError) or a Result<T> (a value or an OsError).
// Each OS implements ClassifyError, ErrorCodeOf and ErrorText for its own
// error numbers; the rest is the same everywhere (Status.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// What an OS error number means, as far as a caller decides by it or a user
// must be told. Every OS maps its own numbers onto these.
enum class ErrorClass : unsigned char {
  Other,
  NoPermission,   // no right to it, or a read-only file system
  NoSpace,        // no space left on the device, or the user's quota is used up
  NotFound,       // no such file, directory or object
  AlreadyExists,  // a new object's name is taken
  TimedOut,       // no answer in the time allowed
};
[[nodiscard]] ErrorClass ClassifyError(int code);
// The OS's number for a failure of that class that the program finds itself
// (no room by its own count, say), so that it reads as the OS's would; 0 for
// ErrorClass::Other.
[[nodiscard]] int ErrorCodeOf(ErrorClass errorClass);
// The OS's description of an error number. Safe to call from any thread.
[[nodiscard]] std::string ErrorText(int code);

// A failed operation on a named object. Its message always reads
//   Cannot <verb> "<object>": <reason>
// e.g. `Cannot write "/a/Options.ini": No space left on device`.
class OsError {
 public:
  // `code` is the OS's own error number (errno on POSIX, a system error code
  // on Windows), 0 for a failure the OS did not report (the reason then says
  // what was wrong). Callers keep it for logs and decide by Class(), which
  // means the same on every OS.
  OsError(int code, std::string_view verb, std::string_view object, std::string_view reason);
  // The OS's text for `code` as the reason.
  static OsError FromCode(int code, std::string_view verb, std::string_view object);

  [[nodiscard]] int Code() const { return FCode; }
  [[nodiscard]] ErrorClass Class() const { return ClassifyError(FCode); }
  [[nodiscard]] const std::string& Message() const { return FMessage; }
  // The object the operation was on, as the message names it.
  [[nodiscard]] std::string_view Object() const {
    return std::string_view(FMessage).substr(FObjectPos, FReasonPos - 3 - FObjectPos);
  }
  // The part after "<object>": ", as the OS or the check phrased it.
  [[nodiscard]] std::string_view Reason() const { return std::string_view(FMessage).substr(FReasonPos); }

 private:
  int FCode;
  std::string FMessage;
  std::size_t FObjectPos;
  std::size_t FReasonPos;
};

class [[nodiscard]] Status {
 public:
  Status() = default;                                  // success
  Status(OsError error) : FError(std::move(error)) {}  // NOLINT: a failure converts implicitly

  [[nodiscard]] bool Ok() const { return !FError; }
  explicit operator bool() const { return Ok(); }
  // Only on failure.
  [[nodiscard]] const OsError& Error() const { return *FError; }
  // "" on success.
  [[nodiscard]] std::string Message() const { return FError ? FError->Message() : std::string(); }

 private:
  std::optional<OsError> FError;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : FData(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  Result(OsError error) : FData(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool Ok() const { return FData.index() == 0; }
  explicit operator bool() const { return Ok(); }
  // The value; std::bad_variant_access on a failure.
  [[nodiscard]] T& Value() & { return std::get<0>(FData); }
  [[nodiscard]] const T& Value() const& { return std::get<0>(FData); }
  // By value, so that `for (auto& x : F().Value())` never refers into a
  // Result that has gone.
  [[nodiscard]] T Value() && { return std::get<0>(std::move(FData)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T operator*() && { return std::move(*this).Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  [[nodiscard]] T ValueOr(T fallback) && { return Ok() ? std::move(*this).Value() : std::move(fallback); }
  // Only on failure; std::bad_variant_access otherwise.
  [[nodiscard]] const OsError& Error() const { return std::get<1>(FData); }
  // The outcome without the value.
  [[nodiscard]] Status AsStatus() const { return Ok() ? Status() : Status(Error()); }

 private:
  std::variant<T, OsError> FData;
};

}  // namespace platform
