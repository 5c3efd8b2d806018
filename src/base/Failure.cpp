/*
 * Builds failure values from OS errors and translates them for the log, for exceptions and for the
 * exit code. One table serves both directions between kind and word, so the two lookups cannot
 * drift apart. Errors enter through FailureOf or FailureFromErrno, which settle the kind once;
 * FailureLogText and ExitCodeOf then work from the finished value.
 */
#include "base/Failure.h"

#include <array>
#include <utility>

#include "platform/Status.h"

namespace {

// One row of the table that both name lookups search from the top.
struct TKindName {
  TFailureKind Kind;
  std::string_view Name;
};

// Stable words: scripts and people search logs for them; never rename one.
constexpr std::array<TKindName, 29> KindNames{{
    {TFailureKind::None, "none"},
    {TFailureKind::NameResolution, "name-resolution"},
    {TFailureKind::ConnectionRefused, "connection-refused"},
    {TFailureKind::Timeout, "timeout"},
    {TFailureKind::ConnectionDropped, "connection-dropped"},
    {TFailureKind::Tls, "tls"},
    {TFailureKind::ProxyRefused, "proxy-refused"},
    {TFailureKind::ProxyLogin, "proxy-login"},
    {TFailureKind::HttpStatus, "http-status"},
    {TFailureKind::NotFound, "not-found"},
    {TFailureKind::NotManifest, "not-a-manifest"},
    {TFailureKind::BadVersion, "bad-version"},
    {TFailureKind::BadEntry, "bad-entry"},
    {TFailureKind::TooLarge, "too-large"},
    {TFailureKind::BadAddress, "bad-address"},
    {TFailureKind::Signature, "signature"},
    {TFailureKind::NoTrustedKey, "no-trusted-key"},
    {TFailureKind::HashMismatch, "hash-mismatch"},
    {TFailureKind::RollbackRefused, "rollback-refused"},
    {TFailureKind::NoPermission, "no-permission"},
    {TFailureKind::DiskFull, "disk-full"},
    {TFailureKind::WriteFailed, "write-failed"},
    {TFailureKind::ReadFailed, "read-failed"},
    {TFailureKind::Cancelled, "cancelled"},
    {TFailureKind::NoDisplay, "no-display"},
    {TFailureKind::AnotherInstance, "another-instance"},
    {TFailureKind::Usage, "usage"},
    {TFailureKind::Internal, "internal"},
    {TFailureKind::None, ""},  // end mark: never a kind's name
}};

}  // namespace

// A kind without a row reads as "internal", so a new kind needs its row here before logs can tell
// it apart. The end mark is passed over because its name is empty.
std::string_view FailureKindName(TFailureKind kind) {
  for (const TKindName& k : KindNames)
    if (k.Kind == kind && !k.Name.empty()) return k.Name;
  return "internal";
}

// Matches the exact spelling. The word "none" and an unknown word both give None, so the result
// alone cannot tell them apart.
TFailureKind FailureKindFromName(std::string_view name) {
  for (const TKindName& k : KindNames)
    if (!name.empty() && k.Name == name) return k.Kind;
  return TFailureKind::None;
}

// Kind DiskFull, subject a.bin and code 28 give: disk-full "a.bin" (code 28), followed by a colon
// and the detail if there is one.
std::string FailureLogText(const TFailure& failure) {
  std::string text(FailureKindName(failure.Kind));
  if (!failure.Subject.empty()) text.append(" \"").append(failure.Subject).append("\"");
  if (failure.Code != 0) text.append(" (code ").append(std::to_string(failure.Code)).append(")");
  if (!failure.Detail.empty()) text.append(": ").append(failure.Detail);
  return text;
}

// Only a denied right or a full disk overrides `otherwise`; any other error keeps the caller's
// kind. The number itself stays in Code in each case.
TFailure FailureFromErrno(int err, std::string subject, TFailureKind otherwise) {
  TFailureKind kind = otherwise;
  switch (platform::ClassifyError(err)) {
    case platform::ErrorClass::NoPermission:
      kind = TFailureKind::NoPermission;
      break;
    case platform::ErrorClass::NoSpace:
      kind = TFailureKind::DiskFull;
      break;
    default:
      break;
  }
  return {kind, std::move(subject), err, platform::ErrorText(err)};
}

TFailure FailureOf(const platform::OsError& error, std::string subject) {
  // No `otherwise` is passed, so an error outside the two special classes becomes WriteFailed,
  // whatever the operation was.
  TFailure failure = FailureFromErrno(error.Code(), subject.empty() ? std::string(error.Object()) : std::move(subject));
  // Replaces the text looked up by number with the reason the error itself carries, which can say
  // more, for instance when the code is 0.
  failure.Detail = std::string(error.Reason());
  return failure;
}

// The base class is initialised before FFailure, so the log text is built while `failure` is still
// whole; the move comes after.
EFailure::EFailure(TFailure failure) : Exception(FailureLogText(failure)), FFailure(std::move(failure)) {}
EFailure::EFailure(TFailure failure, const std::string& message) : Exception(message), FFailure(std::move(failure)) {}

// Maps kinds to exit codes by group. The switch has no default, so a compiler that checks enum
// switches can point out a kind left unhandled.
TExitCode ExitCodeOf(const TFailure& failure) {
  switch (failure.Kind) {
    // No failure means code 0, so a run that staged or installed an update has to choose its own
    // code.
    case TFailureKind::None:
      return TExitCode::UpToDate;
    case TFailureKind::NameResolution:
    case TFailureKind::ConnectionRefused:
    case TFailureKind::Timeout:
    case TFailureKind::ConnectionDropped:
    case TFailureKind::Tls:
    case TFailureKind::ProxyRefused:
    case TFailureKind::ProxyLogin:
      return TExitCode::Network;
    case TFailureKind::HttpStatus:
    case TFailureKind::NotFound:
    case TFailureKind::NotManifest:
    case TFailureKind::BadVersion:
    case TFailureKind::BadEntry:
    case TFailureKind::TooLarge:
    case TFailureKind::BadAddress:
      return TExitCode::Server;
    case TFailureKind::Signature:
    case TFailureKind::NoTrustedKey:
    case TFailureKind::HashMismatch:
    case TFailureKind::RollbackRefused:
      return TExitCode::Trust;
    case TFailureKind::NoPermission:
    case TFailureKind::DiskFull:
    case TFailureKind::WriteFailed:
    // Failed reads share the code of failed writes; only the kind in the log separates them.
    case TFailureKind::ReadFailed:
      return TExitCode::Write;
    case TFailureKind::Cancelled:
      return TExitCode::Declined;
    case TFailureKind::NoDisplay:
    case TFailureKind::Usage:
      return TExitCode::Usage;
    case TFailureKind::AnotherInstance:
      return TExitCode::AnotherInstance;
    // Leaves the switch for the final return, which also catches a value outside the enum's named
    // kinds.
    case TFailureKind::Internal:
      break;
  }
  return TExitCode::Unexpected;
}
