// One failure value, made where a failure happens and carried unchanged to
// the window, the log and the program's exit code.
//
// A failure has a kind (what went wrong, chosen where it happened, never
// guessed later from a library's wording), the thing it concerns (a URL, a
// file or a directory), the underlying code (an HTTP status, a libcurl code
// or an errno, as the kind says) and the library's or the OS's own words for
// the log. Views choose their texts by kind alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/SysUtils.h"
#include "platform/Status.h"

enum class TFailureKind : uint8_t {
  None,
  // Reaching the server.
  NameResolution,     // the host name of the URL (or of the proxy) is not known
  ConnectionRefused,  // nothing listens at the address and port
  Timeout,            // no answer in time, or the transfer stayed too slow
  ConnectionDropped,  // the connection broke off in the middle
  Tls,                // the secure connection failed: certificate or handshake
  ProxyRefused,       // the proxy cannot be reached or refused the request
  ProxyLogin,         // the proxy wants a user name and password, or refused them
  // What the server sent.
  HttpStatus,   // an HTTP status other than success (Code: the status)
  NotFound,     // HTTP 404: the release or the file is not at that URL
  NotManifest,  // the answer is no update manifest (a portal's page, junk)
  BadVersion,   // a version in a manifest is not dotted numbers
  BadEntry,     // a manifest lists a file that no release may install (a reserved name)
  TooLarge,     // larger than a file of its kind may be
  BadAddress,   // a URL that is no http or https address
  // Trust in the release.
  Signature,        // the manifest has no valid signature by a trusted key
  NoTrustedKey,     // signatures are required but no key is usable
  HashMismatch,     // a file's digest or size differs from its manifest entry
  RollbackRefused,  // the release is older than the installed one
  // This computer.
  NoPermission,  // no right to write (or read) the file or directory
  DiskFull,      // no space left on the file system
  WriteFailed,   // any other reason a file or directory could not be written
  ReadFailed,    // a local file could not be read or is unusable
  // The run itself.
  Cancelled,        // the user or a signal stopped it
  NoDisplay,        // a window is needed and there is no display
  AnotherInstance,  // another instance of the updater runs
  Usage,            // wrong command-line use
  Internal,         // anything the program did not foresee
};

struct TFailure {
  TFailureKind Kind = TFailureKind::None;
  std::string Subject;  // the URL, file or directory it concerns
  long Code = 0;        // HTTP status, libcurl code or errno; 0 when none
  std::string Detail;   // the library's or the OS's words; for the log only

  [[nodiscard]] bool Failed() const { return Kind != TFailureKind::None; }
  explicit operator bool() const { return Failed(); }
  bool operator==(const TFailure&) const = default;
};

// The kind as one stable English word ("not-found", "disk-full", ...), for
// log lines that anyone can read and search.
[[nodiscard]] std::string_view FailureKindName(TFailureKind kind);
// The kind of a stable word; None for a word that names no kind.
[[nodiscard]] TFailureKind FailureKindFromName(std::string_view name);

// The failure as one log line: "<kind> <subject> (code N): <detail>", the
// parts that are empty or 0 left out.
[[nodiscard]] std::string FailureLogText(const TFailure& failure);

// A write or read of `subject` that failed with the OS error `err`:
// NoPermission where the OS denied the right, DiskFull where no space was
// left, else `otherwise` (WriteFailed by default). Detail: the OS's text.
[[nodiscard]] TFailure FailureFromErrno(int err, std::string subject,
                                        TFailureKind otherwise = TFailureKind::WriteFailed);

// A failed operation of the OS layer: its kind by the error number as
// FailureFromErrno, the OS's reason as the detail, and `subject` (the
// object the operation was on, when empty) as what it names.
[[nodiscard]] TFailure FailureOf(const platform::OsError& error, std::string subject = {});

// An exception that carries a failure; its what() is FailureLogText, or the
// message given.
class EFailure : public Exception {
 public:
  explicit EFailure(TFailure failure);
  EFailure(TFailure failure, const std::string& message);
  [[nodiscard]] const TFailure& Failure() const { return FFailure; }

 private:
  TFailure FFailure;
};

// The program's exit codes, which scripts rely on: never renumber one.
enum class TExitCode : int {
  UpToDate = 0,         // nothing to do: the installed release is the latest
  Unexpected = 1,       // a failure the program did not foresee
  Usage = 2,            // wrong command-line use, or a window needed without a display
  AnotherInstance = 3,  // another instance runs (it was brought forward)
  Staged = 4,           // an update was downloaded; it installs when the host next starts
  Installed = 5,        // an update was installed
  Declined = 6,         // the user declined or cancelled
  Network = 10,         // the update server or the proxy could not be reached
  Server = 11,          // the server's answer or the release is wrong
  Trust = 12,           // the release is not trusted (signature, digest, older release)
  Write = 13,           // a local file or directory could not be written or read
};

// The exit code of a run that ended with `failure`.
[[nodiscard]] TExitCode ExitCodeOf(const TFailure& failure);
