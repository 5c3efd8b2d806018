// Trust in release manifests. Once any publisher key is configured (built in
// at build time, or listed in "KivraUpdate.keys" of the application
// directory), a manifest counts only with its detached signature
// "KivraUpdate.ini.sig": the base64 Ed25519 signature over the manifest's
// exact bytes, a line end after it. Any listed key may have signed it, so a
// publisher can roll over to a new key by listing both for a while.
//
// The English texts returned here are failure causes (the controller's
// LastFailure); each holds "signature" or "not signed", which the window
// turns into its message for a refused signature.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Failure.h"
#include "download/uVxDownloaderLib.h"

struct TTrustedKeys {
  // Signatures are required: built-in keys are configured, or the key file
  // exists (whatever it holds).
  bool Required = false;
  // The valid keys, built-in ones first. Empty while Required when no source
  // yields a valid key: then no manifest is trusted at all, rather than a
  // damaged key file turning the check off.
  std::vector<std::string> Keys;
};
// Reads the built-in keys and <application dir>KivraUpdate.keys anew. Each
// listed item that is no key is logged and skipped; a key file that exists
// but cannot be read is logged and contributes no key.
[[nodiscard]] TTrustedKeys LoadTrustedKeys();

// Largest signature file taken as one: a signature is 88 base64 characters.
inline constexpr std::size_t SignatureMaxSize = 1024;

// "" when `signatureText` (a signature file's content) is a signature of
// `manifest` by one of `keys`. Otherwise logs why (malformed, or made by no
// trusted key / made over other bytes) and returns the failure cause. With
// no keys every manifest is refused.
[[nodiscard]] std::string VerifyManifestSignature(std::string_view manifest, std::string_view signatureText,
                                                  const std::vector<std::string>& keys);

// The failure cause of a manifest whose signature file is not there;
// `detail` says what the fetch or the read met.
[[nodiscard]] std::string UnsignedManifestError(const std::string& detail);
// The failure cause when signatures are required but no key is usable.
[[nodiscard]] std::string NoTrustedKeyError();
// Logs and returns NoTrustedKeyError().
std::string RefuseForLackOfKeys();

// Before apply mode installs the staged release: "" when it may be
// installed. Without trusted keys that is always so. With them, the staged
// manifest must carry a valid staged signature, and its version must not be
// lower than the installed manifest's (a signed old release must not
// replace a newer one). Otherwise why not, after log lines that say it:
// NoTrustedKey naming the key file, ReadFailed naming the staged manifest, Signature naming it, RollbackRefused naming
// it with both versions in the detail, BadVersion when the versions do not compare.
[[nodiscard]] TFailure CheckStagedManifestTrust();

// The signature side of one manifest fetch, where the worker fetches
// "KivraUpdate.ini.sig" first and then the manifest, both into the staging
// directory. The signature file is put in place as it arrives, before the
// manifest is judged; when the manifest then does not replace the staged
// one (refused, failed, stopped), the staged signature must be what it was
// before, so that a staged release still waiting to be applied keeps a
// matching pair. This object remembers that previous signature and puts it
// back.
//
// AcceptSignature and AcceptManifest run on the worker thread; the other
// calls on the main thread. Thread-safe.
class TManifestSignatureFetch {
 public:
  // `maxManifestBytes`: the cap of the fetch (the downloader stops a longer
  // file), which bounds what is read of the files it leaves.
  explicit TManifestSignatureFetch(std::vector<std::string> keys,
                                   std::size_t maxManifestBytes = static_cast<std::size_t>(DefaultMaxManifestBytes))
      : FKeys(std::move(keys)), FMaxManifestBytes(maxManifestBytes) {}

  // AcceptFile of the signature file (at `tempPath`): keeps its text and the
  // staged signature it is about to replace. Takes every file: a bad one is
  // reported with the manifest, after a page that is no manifest at all is.
  [[nodiscard]] std::string AcceptSignature(const std::string& tempPath);
  // AcceptFile of the manifest (its bytes as fetched), once it is known to
  // look like one: "" when the kept signature is valid for them; otherwise
  // puts the previous signature back and returns why.
  [[nodiscard]] std::string AcceptManifest(std::string_view manifest);
  // Puts the signature that was staged before this fetch back in place (or
  // removes the fetched one when there was none), unless nothing was
  // replaced or it is back already. For a fetch whose manifest did not
  // replace the staged one.
  void PutBackPrevious();
  // True once AcceptManifest took the manifest.
  [[nodiscard]] bool ManifestAccepted() const;

 private:
  void PutBackPreviousLocked();

  const std::vector<std::string> FKeys;
  const std::size_t FMaxManifestBytes;
  mutable std::mutex FLock;
  std::string FSignature;                // the fetched signature file's text
  bool FSignatureTooLong = false;        // longer than SignatureMaxSize
  std::optional<std::string> FPrevious;  // staged before; nullopt: none was
  bool FReplaced = false;                // the fetched signature may be in place
  bool FAccepted = false;
};
