// How a failure travels inside the downloader: thrown as EVxDownloadError
// where it happens, caught once per file as a TFileError.
#pragma once

#include <functional>
#include <string>

#include "base/Failure.h"
#include "platform/Status.h"

// A failed GET or file operation: the failure as made where it happened, and
// the message that "错误：%s" shows.
class EVxDownloadError : public EFailure {
 public:
  EVxDownloadError(TFailure failure, const std::string& message) : EFailure(std::move(failure), message) {}
};

// A failure that no kind describes better (out of memory, libcurl's own
// errors); the message is its detail.
[[noreturn]] void ThrowInternal(const std::string& message);
[[noreturn]] void ThrowOsError(const platform::OsError& error);

// Why a file failed: the failure and the text of its "错误：" log line.
struct TFileError {
  std::string Message;
  TFailure Failure;
  [[nodiscard]] bool Failed() const { return Failure.Failed(); }
  [[noreturn]] void Throw() const { throw EVxDownloadError(Failure, Message); }
};

// Runs `work`; nothing failed when it returned, else what it threw. An
// exception that carries a failure (EFailure, also one thrown by an event
// handler or AcceptFile) keeps it; any other is an internal failure (one
// without text says so).
[[nodiscard]] TFileError ErrorOf(const std::function<void()>& work);

// What libcurl reports for a transfer that the progress callback ended.
inline constexpr const char* AbortedTransferText = "Callback aborted";
