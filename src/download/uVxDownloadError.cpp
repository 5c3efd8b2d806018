/*
 * Carries failures as exceptions from where they happen to ErrorOf, which turns whatever the work
 * threw into one value that the caller can test with Failed().
 */
#include "download/uVxDownloadError.h"

void ThrowInternal(const std::string& message) {
  throw EVxDownloadError({TFailureKind::Internal, {}, 0, message}, message);
}

void ThrowOsError(const platform::OsError& error) { throw EVxDownloadError(FailureOf(error), error.Message()); }

TFileError ErrorOf(const std::function<void()>& work) {
  const auto internal = [](const char* what) {
    const std::string message = what && *what ? what : "Unknown error";
    return TFileError{message, {TFailureKind::Internal, {}, 0, message}};
  };
  try {
    work();
    return {};
  } catch (const EFailure& e) {
    TFileError error = internal(e.what());
    // An exception carrying an empty failure keeps the internal one, else its error would pass for
    // success.
    if (e.Failure().Failed()) error.Failure = e.Failure();
    return error;
  } catch (const std::exception& e) {
    return internal(e.what());
  } catch (...) {
    return internal(nullptr);
  }
}
