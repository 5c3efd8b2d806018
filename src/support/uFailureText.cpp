/*
 * Turns a TFailure into user-facing text: a message that can name the subject, code and detail,
 * and a short heading. Both start from constant tables holding an identifier and an English text;
 * the identifier is looked up in the language file first, and the English text is the fallback.
 * Messages are picked by the failure's kind and then have their placeholders filled in, while
 * headings are picked by the coarser exit code class and are used as they stand. The tables also
 * supply the identifier list, so a new row appears there without further work.
 */
#include "support/uFailureText.h"

#include <string_view>

#include "support/uMultipleLanguages.h"

namespace {

// One message row. FailureTextId takes the first row of a kind and FailureMessage the last, so a
// kind must keep a single row for the two to agree.
struct TBuiltIn {
  TFailureKind Kind;
  const char* Id;
  // May use %1, %2 and %3 in any order or leave them out; a translation has the same freedom,
  // because expansion comes after the lookup.
  const char* English;
};

// The English texts, used where the language file has none.
constexpr TBuiltIn BuiltInMessages[] = {
    {TFailureKind::NameResolution, "Fail_NameResolution",
     "The address of the server in %1 was not found. Check the network connection and the proxy settings."},
    {TFailureKind::ConnectionRefused, "Fail_ConnectionRefused",
     "No server answers at %1: the connection was refused. The update server may be down; try again later."},
    {TFailureKind::Timeout, "Fail_Timeout",
     "The server at %1 did not answer in time, or the transfer stayed too slow. Check the network and try again."},
    {TFailureKind::ConnectionDropped, "Fail_ConnectionDropped",
     "The connection broke off while %1 was being fetched. What arrived is kept; try again to fetch the rest."},
    {TFailureKind::Tls, "Fail_Tls",
     "No secure connection to %1 could be made: its certificate is not trusted, has expired or names another "
     "server. Check this computer's date and time, or tell the publisher."},
    {TFailureKind::ProxyRefused, "Fail_ProxyRefused",
     "The proxy server %1 could not be reached or refused the request. Check the proxy settings."},
    {TFailureKind::ProxyLogin, "Fail_ProxyLogin",
     "The proxy server %1 did not accept the login: enter its user name and password in the network settings."},
    {TFailureKind::HttpStatus, "Fail_HttpStatus",
     "The update server answered %1 with the error status %2. Try again later or tell the publisher."},
    {TFailureKind::NotFound, "Fail_NotFound",
     "The update was not found at %1 (the server answered 404). The update address may be wrong; tell the "
     "publisher."},
    {TFailureKind::NotManifest, "Fail_NotManifest",
     "What %1 sent is no update information (perhaps a login page of the network). Log in to the network and try "
     "again."},
    {TFailureKind::BadVersion, "Fail_BadVersion",
     "The update information %1 holds a version that is not dotted numbers. Tell the publisher."},
    {TFailureKind::BadEntry, "Fail_BadEntry",
     "The update information %1 lists a file that no update may install (%3), so it was refused. Tell the "
     "publisher."},
    {TFailureKind::TooLarge, "Fail_TooLarge",
     "%1 is larger than a file of its kind may be, so it was not used. Tell the publisher."},
    {TFailureKind::BadAddress, "Fail_BadAddress",
     "%1 is no http or https address. Reinstall the program or tell the publisher."},
    {TFailureKind::Signature, "Fail_Signature",
     "The update information from %1 has no valid signature of the publisher (it may have been altered): it was "
     "refused. Tell the publisher."},
    {TFailureKind::NoTrustedKey, "Fail_NoTrustedKey",
     "The publisher's keys in %1 cannot be used, so no update can be trusted. Reinstall the program."},
    {TFailureKind::HashMismatch, "Fail_HashMismatch",
     "The downloaded file %1 differs from what the update information says (it may have been altered): nothing "
     "was installed. Try again; if it happens again, tell the publisher."},
    {TFailureKind::RollbackRefused, "Fail_RollbackRefused",
     "The waiting update %1 is older than the installed release: it was not installed. Check for updates again to "
     "get the current release."},
    {TFailureKind::NoPermission, "Fail_NoPermission",
     "No permission to write %1. Run the update as a user who may change the program's folder."},
    {TFailureKind::DiskFull, "Fail_DiskFull",
     "The disk is full: %1 could not be written (%3). Free some space and try again."},
    {TFailureKind::WriteFailed, "Fail_WriteFailed",
     "%1 could not be written (%3). Check that the disk is present and writable, then try again."},
    {TFailureKind::ReadFailed, "Fail_ReadFailed",
     "%1 could not be read (%3); it was left as it is. Check that the file is readable, or reinstall the program."},
    {TFailureKind::Cancelled, "Fail_Cancelled", "The update was cancelled."},
    {TFailureKind::NoDisplay, "Fail_NoDisplay",
     "The update window needs a display. Without one, run the updater with /q to check and download quietly."},
    {TFailureKind::AnotherInstance, "Fail_AnotherInstance",
     "The updater is already running: use its window, or wait until it has finished."},
    {TFailureKind::Usage, "Fail_Usage", "%1"},
    {TFailureKind::Internal, "Fail_Internal",
     "An unexpected error occurred: %1. Try again; if it happens again, tell the publisher."},
};

// One heading row, matched by exit code class, so several failure kinds can share a heading.
struct THeading {
  TExitCode Class;
  const char* Id;
  const char* English;
};

constexpr THeading BuiltInHeadings[] = {
    {TExitCode::Network, "FailHead_Network", "The update server could not be reached"},
    {TExitCode::Server, "FailHead_Server", "The update server's answer cannot be used"},
    {TExitCode::Trust, "FailHead_Trust", "The update was refused: it is not trusted"},
    {TExitCode::Write, "FailHead_Write", "The update could not be written on this computer"},
};
// Kept out of the array because it is the answer for every class without a row there, not just for
// Unexpected.
constexpr THeading OtherHeading{TExitCode::Unexpected, "FailHead_Other", "The update did not complete"};

// GetLngText gives "" both for a missing identifier and for one with an empty value, so either way
// the English text is used. Must not be reached from the TMultipleLanguages constructor: that runs
// while MultipleLanguages() holds its non-recursive mutex, which GetLngText takes too.
std::string Localized(const char* id, const char* english) {
  std::string text = GetLngText(id);
  return text.empty() ? std::string(english) : text;
}

// "%1", "%2" and "%3" replaced in one pass, so a subject holding "%2" stays
// as it is.
std::string Expand(const std::string& text, const std::string& subject, const std::string& code,
                   const std::string& detail) {
  std::string out;
  // Only a first estimate; the string still grows when the code or detail needs more room.
  out.reserve(text.size() + subject.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes before the look at the next character, so a "%" at the very end is
    // copied as it is, like "%4" or "% ". Just one digit is read: "%12" gives the subject followed
    // by "2".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '3') {
      out += text[i + 1] == '1' ? subject : text[i + 1] == '2' ? code : detail;
      // Skips the digit as well; the loop's own step passes only one character.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Lists message identifiers in table order, then the class headings, then the fallback heading: 27
// + 4 + 1 = 32 entries.
std::vector<std::string> FailureTextIds() {
  std::vector<std::string> ids;
  for (const TBuiltIn& m : BuiltInMessages) ids.emplace_back(m.Id);
  for (const THeading& h : BuiltInHeadings) ids.emplace_back(h.Id);
  ids.emplace_back(OtherHeading.Id);
  return ids;
}

std::string FailureTextId(TFailureKind kind) {
  for (const TBuiltIn& m : BuiltInMessages)
    if (m.Kind == kind) return m.Id;
  // Must stay the same as the identifier in the last table row, which FailureMessage falls back to
  // by position.
  return "Fail_Internal";
}

std::string FailureMessage(const TFailure& failure) {
  if (!failure.Failed()) return {};
  const TBuiltIn* found = nullptr;
  for (const TBuiltIn& m : BuiltInMessages)
    if (m.Kind == failure.Kind) found = &m;
  // A kind without a row takes the last one, so the Internal row has to stay at the end of the
  // table.
  if (!found) found = &BuiltInMessages[std::size(BuiltInMessages) - 1];
  // A failure that names nothing still reads as a sentence.
  std::string subject = failure.Subject;
  // The Internal text has no %3, so its detail moves into %1 when there is no subject; other kinds
  // show "?" there.
  if (subject.empty()) subject = failure.Kind == TFailureKind::Internal ? failure.Detail : std::string("?");
  // Looks up first and expands second, so translated texts get their values too. With subject "S"
  // and code 503, the HttpStatus text begins "The update server answered S with the error status
  // 503." The code is turned into text for every kind, though a text without %2 does not show it.
  return Expand(Localized(found->Id, found->English), subject, std::to_string(failure.Code), failure.Detail);
}

std::string FailureHeading(const TFailure& failure) {
  if (!failure.Failed()) return {};
  // The class comes from ExitCodeOf, so a change to that mapping also changes which heading is
  // shown.
  const TExitCode cls = ExitCodeOf(failure);
  for (const THeading& h : BuiltInHeadings)
    if (h.Class == cls) return Localized(h.Id, h.English);
  return Localized(OtherHeading.Id, OtherHeading.English);
}
