// The one error form of the OS layer: every call that can fail returns a
// Status (success or an OsError) or a Result<T> (a value or an OsError).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// A failed operation on a named object. Its message always reads
//   Cannot <verb> "<object>": <reason>
// e.g. `Cannot write "/a/Options.ini": No space left on device`.
class OsError {
 public:
  // `code` is the OS error number (errno on POSIX), 0 for a failure the OS
  // did not report (the reason then says what was wrong).
  OsError(int code, std::string_view verb, std::string_view object, std::string_view reason);
  // The OS's text for `code` as the reason.
  static OsError FromCode(int code, std::string_view verb, std::string_view object);

  [[nodiscard]] int Code() const { return FCode; }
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

// The OS's description of an error number. Safe to call from any thread.
[[nodiscard]] std::string ErrorText(int code);

// What an OS error number means for a file operation, as far as a user must
// be told: no right to it, no space left, or anything else.
enum class ErrorClass { Other, NoPermission, NoSpace };
[[nodiscard]] ErrorClass ClassifyError(int code);

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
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
