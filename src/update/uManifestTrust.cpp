/*
 * Decides whether a release manifest may be acted on, once while it is being fetched and again
 * from the staged files before an install. Both paths end in VerifyManifestSignature, which tries
 * the trusted keys against the manifest's exact bytes. During a fetch, AcceptSignature has to run
 * before AcceptManifest, because it stores the signature text that the manifest is judged with and
 * the staged signature to restore after a refusal. The fetch object's state is shared between
 * threads and is read and changed only under FLock.
 */
#include "update/uManifestTrust.h"

#include <exception>

#include "base/Base64.h"
#include "base/IniFiles.h"
#include "base/Signing.h"
#include "base/SysUtils.h"
#include "download/uVxDownloaderLib.h"
#include "kivra_config.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Status.h"
#include "update/uLib.h"
#include "update/uUpdateFiles.h"

namespace {

// A key list is a few lines; anything beyond this is no key list and is
// ignored (its last key, cut, is then reported as invalid).
constexpr std::size_t KeyFileMaxSize = 64 * 1024;

std::string StagedSignaturePath() { return StagingDir() + "/" + ManifestSignatureFileName; }

// Appends to `keys`, so the order of calls sets the order of the keys. An invalid item is logged
// and skipped without spoiling the valid ones beside it.
void AddValidKeys(std::string_view text, std::vector<std::string>& keys) {
  for (std::string& item : ParseKeyList(text)) {
    if (IsPublicKeyText(item))
      keys.push_back(std::move(item));
    else
      DebugLog("忽略无效的受信任密钥：" + item);
  }
}

// Tests only the form: an Ed25519 signature is 64 bytes, which base64 writes as 22 groups of 4, or
// 88 characters. Trim drops the line end that follows them in the file.
bool IsSignatureText(std::string_view text) {
  const std::optional<std::string> bytes = Base64Decode(Trim(std::string(text)));
  return bytes && bytes->size() == 64;
}

}  // namespace

TTrustedKeys LoadTrustedKeys() {
  TTrustedKeys trusted;
  const std::string_view builtIn = kivra_config::TrustedKeys;
  // Any text besides blanks makes signatures required, even when no item in it turns out to be a
  // valid key.
  if (!Trim(std::string(builtIn)).empty()) {
    trusted.Required = true;
    AddValidKeys(builtIn, trusted.Keys);
  }
  const std::string keyFile = platform::ApplicationDir() + TrustedKeysFileName;
  if (platform::PathExists(keyFile)) {
    // Set before the read, so a key file that cannot be read still demands signatures; if no
    // built-in key is valid either, Keys stays empty and callers refuse.
    trusted.Required = true;
    platform::Result<std::string> text = platform::ReadFileBytes(keyFile, KeyFileMaxSize);
    if (text)
      AddValidKeys(*text, trusted.Keys);
    else
      DebugLog("无法读取受信任密钥文件：" + text.Error().Message());
  }
  return trusted;
}

std::string UnsignedManifestError(const std::string& detail) { return "The update manifest is not signed: " + detail; }

std::string NoTrustedKeyError() { return "No trusted key is usable to check the signature of the update manifest"; }

std::string RefuseForLackOfKeys() {
  DebugLog("升级信息文件签名无法验证：没有可用的受信任密钥");
  return NoTrustedKeyError();
}

std::string VerifyManifestSignature(std::string_view manifest, std::string_view signatureText,
                                    const std::vector<std::string>& keys) {
  if (keys.empty()) return RefuseForLackOfKeys();
  if (!IsSignatureText(signatureText)) {
    DebugLog("升级信息文件签名无效：签名格式错误");
    return "The signature of the update manifest is malformed";
  }
  for (const std::string& key : keys)
    if (VerifyMessage(manifest, signatureText, key)) {
      DebugLog("升级信息文件签名有效");
      return {};
    }
  DebugLog("升级信息文件签名无效：不是受信任的密钥所签，或文件在签名后被改动");
  return "The signature of the update manifest is not valid: made by no trusted key, or the manifest changed "
         "after signing";
}

TFailure CheckStagedManifestTrust() {
  const std::string staged = StagedManifestPath();
  const std::size_t maxManifestBytes = GetMaxManifestBytes();
  // Larger than a manifest may be (the setting was lowered since it was
  // staged): no reader of it would read it, signed or not.
  if (platform::StatFile(staged).size > maxManifestBytes) {
    DebugLog("暂存的升级信息文件过大：" + staged);
    return {TFailureKind::ReadFailed, staged, 0, "The staged update manifest is larger than any manifest may be"};
  }
  const TTrustedKeys trusted = LoadTrustedKeys();
  // Without required signatures the check ends here, so the version comparison below applies only
  // to signed releases.
  if (!trusted.Required) return {};
  if (trusted.Keys.empty())
    return {TFailureKind::NoTrustedKey, platform::ApplicationDir() + TrustedKeysFileName, 0, RefuseForLackOfKeys()};

  // One manifest's bytes, at most: a larger staged file is none the fetch
  // could have left.
  platform::Result<std::string> manifest = platform::ReadFileBytes(staged, maxManifestBytes + 1);
  if (!manifest) {
    DebugLog("无法读取暂存的升级信息文件：" + manifest.Error().Message());
    return {TFailureKind::ReadFailed, staged, manifest.Error().Code(), manifest.Error().Message()};
  }
  // The size was tested before the read, and the file may have grown since. The extra byte shows
  // it: with a cap of 1000, 1001 bytes read means too large.
  if (manifest->size() > maxManifestBytes) {
    DebugLog("暂存的升级信息文件过大：" + staged);
    return {TFailureKind::ReadFailed, staged, 0, "The staged update manifest is larger than any manifest may be"};
  }
  platform::Result<std::string> signature = platform::ReadFileBytes(StagedSignaturePath(), SignatureMaxSize);
  if (!signature) {
    DebugLog("暂存的升级信息文件没有签名：" + signature.Error().Message());
    return {TFailureKind::Signature, staged, 0, UnsignedManifestError(signature.Error().Message())};
  }
  if (std::string refused = VerifyManifestSignature(*manifest, *signature, trusted.Keys); !refused.empty())
    return {TFailureKind::Signature, staged, 0, refused};

  try {
    const std::string installedVer =
        TIniFileSnapshot(InstalledManifestPath(), maxManifestBytes).ReadString("Version", "Ver", "0.0.0.0");
    const std::string stagedVer = TIniFileSnapshot(staged, maxManifestBytes).ReadString("Version", "Ver", "1.0.0.0");
    if (CompareVersion(stagedVer, installedVer) > 0) {
      DebugLog(Format("暂存的升级版本 %s 低于本地版本 %s，拒绝降级", stagedVer.c_str(), installedVer.c_str()));
      return {TFailureKind::RollbackRefused, staged, 0,
              "The staged release " + stagedVer + " is older than the installed " + installedVer};
    }
  } catch (const std::exception& e) {
    DebugLog(e.what());
    return {TFailureKind::BadVersion, staged, 0, e.what()};
  }
  return {};
}

// ---- TManifestSignatureFetch ------------------------------------------------------

std::string TManifestSignatureFetch::AcceptSignature(const std::string& tempPath) {
  std::lock_guard lock(FLock);
  platform::Result<std::string> text = platform::ReadFileBytes(tempPath, SignatureMaxSize + 1);
  // A read failure is not reported here: the empty text it leaves has no valid form and is refused
  // in AcceptManifest.
  FSignature = text ? std::move(text).Value() : std::string();
  FSignatureTooLong = FSignature.size() > SignatureMaxSize;
  // Kept once: a fetch replaces the staged signature at most once.
  if (FReplaced) return {};
  const std::string staged = StagedSignaturePath();
  if (!platform::PathExists(staged)) {
    FPrevious.reset();
    // FReplaced with an empty FPrevious records that nothing was staged, so putting back means
    // removing the fetched file.
    FReplaced = true;
    return {};
  }
  // Not what a fetch leaves there (a directory, a huge file): the fetched
  // file cannot take its place either, so there is nothing to put back.
  platform::Result<std::string> previous = platform::ReadFileBytes(staged, FMaxManifestBytes);
  if (previous) {
    FPrevious = std::move(previous).Value();
    FReplaced = true;
  }
  return {};
}

std::string TManifestSignatureFetch::AcceptManifest(std::string_view manifest) {
  std::lock_guard lock(FLock);
  std::string refused;
  // The kept text was cut at SignatureMaxSize + 1 bytes, so it is refused without being verified.
  if (FSignatureTooLong) {
    DebugLog("升级信息文件签名无效：签名格式错误");
    refused = "The signature of the update manifest is malformed";
  } else {
    refused = VerifyManifestSignature(manifest, FSignature, FKeys);
  }
  if (refused.empty()) {
    // FReplaced stays set, so PutBackPrevious can still undo the signature if the accepted
    // manifest does not get into place.
    FAccepted = true;
    return {};
  }
  // FLock is already held and is not recursive; calling PutBackPrevious here would lock it twice.
  PutBackPreviousLocked();
  return refused;
}

void TManifestSignatureFetch::PutBackPrevious() {
  std::lock_guard lock(FLock);
  PutBackPreviousLocked();
}

// The caller must hold FLock. FReplaced is cleared before the write, so a second call does
// nothing, and a failed restore is logged but not retried.
void TManifestSignatureFetch::PutBackPreviousLocked() {
  if (!FReplaced) return;
  FReplaced = false;
  FAccepted = false;
  const std::string staged = StagedSignaturePath();
  const platform::Status restored =
      FPrevious ? platform::WriteFileAtomic(staged, *FPrevious)
                : (platform::PathExists(staged) ? platform::RemoveFile(staged) : platform::Status());
  if (!restored) DebugLog("还原升级信息文件签名失败：" + restored.Message());
}

// Turns false again when the previous signature is put back after an acceptance.
bool TManifestSignatureFetch::ManifestAccepted() const {
  std::lock_guard lock(FLock);
  return FAccepted;
}
