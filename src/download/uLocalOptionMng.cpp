#include "download/uLocalOptionMng.h"

#include <algorithm>

#include "base/SysUtils.h"
#include "base/Base64.h"
#include "platform/Paths.h"
#include "platform/Secrets.h"
#include "support/uVxDbg.h"

namespace {

const char* const Section = "Proxy";
const char* const DownloadSection = "Kivra";
constexpr int MostParallelTransfers = 16;
const char* const TlsSection = "TLS";
const char* const ExtraCAFileKey = "ExtraCAFile";

// A stored password that starts with this marker is protected for the
// current user; any other value is a clear password of an older file.
const std::string SealedMarker = "{sealed1}";

// The clear password of a stored value; "" when a protected value cannot be
// opened (another user or machine, a damaged value).
std::string OpenPassword(const std::string& stored) {
  if (stored.compare(0, SealedMarker.size(), SealedMarker) != 0) return stored;
  auto sealed = Base64Decode(stored.substr(SealedMarker.size()));
  if (!sealed) return {};
  return platform::UnprotectSecret(*sealed).ValueOr(std::string());
}

}  // namespace

std::string TLocalOptionsMng::SealPassword(const std::string& clear) const {
  if (clear.empty()) return {};
  const auto sealed = platform::ProtectSecret(clear);
  // Never falls back to storing the password in clear.
  if (!sealed) {
    const std::string reason = "the password cannot be protected: " + sealed.Error().Message();
    throw EIniFileException({TFailureKind::WriteFailed, FConfigFilename, 0, reason},
                            "Cannot write \"" + FConfigFilename + "\": " + reason);
  }
  std::string stored = SealedMarker + Base64Encode(*sealed);
  // A longer value would be cut when read back, losing the password.
  if (stored.size() > TIniFile::MaxValueLength) {
    const std::string reason = "the password is too long (at most " + std::to_string(MaxPasswordLength) + " bytes)";
    throw EIniFileException({TFailureKind::WriteFailed, FConfigFilename, 0, reason},
                            "Cannot write \"" + FConfigFilename + "\": " + reason);
  }
  return stored;
}

TLocalOptionsMng::TLocalOptionsMng()
    : FConfigFilename(platform::ApplicationDir() + "Options.ini"),
      FIniFileInstance(std::make_unique<TIniFile>(FConfigFilename)) {}

TLocalOptionsRec TLocalOptionsMng::Options() const {
  TLocalOptionsRec r;
  TIniFile& ini = *FIniFileInstance;
  // A file that is there but cannot be read would otherwise read as the
  // defaults without a word, and look like settings never made.
  if (TFailure failure = ini.ReadFailure()) {
    const std::string reason = failure.Detail;
    throw EIniFileException(std::move(failure), "Cannot read \"" + FConfigFilename + "\": " + reason);
  }
  r.ProxyData.Host = ini.ReadString(Section, "Host", "");
  r.ProxyData.UserName = ini.ReadString(Section, "UserName", "");
  r.ProxyData.PassWord = OpenPassword(ini.ReadString(Section, "PassWord", ""));
  r.ProxyData.Port = static_cast<uint16_t>(ini.ReadInteger(Section, "Port", DefaultPort));
  r.ProxyData.ProxyType = static_cast<TVxProxyType>(static_cast<uint8_t>(ini.ReadInteger(Section, "Type", 0)));
  r.ProxyData.Auth = ini.ReadBool(Section, "Auth", false);
  r.MaxParallelTransfers = std::clamp(
      ini.ReadInteger(DownloadSection, "MaxParallelTransfers", DefaultMaxParallelTransfers), 1, MostParallelTransfers);
  r.ExtraCAFile = ini.ReadString(TlsSection, ExtraCAFileKey, "");
  return r;
}

void TLocalOptionsMng::SetOptions(const TLocalOptionsRec& value) {
  TIniFile& ini = *FIniFileInstance;
  const TProxyData& p = value.ProxyData;
  // Sealing makes a new text each time: a value that already opens to the
  // same password is kept, so saving unchanged settings changes nothing.
  // Sealed before anything is written: a password that cannot be protected
  // leaves the file as it was.
  const std::string stored = ini.ReadString(Section, "PassWord", "");
  const bool keep = stored.compare(0, SealedMarker.size(), SealedMarker) == 0 && OpenPassword(stored) == p.PassWord;
  const std::string sealed = keep ? std::string() : SealPassword(p.PassWord);
  // Quoted where a read would change them: a host or user name with quotes
  // around it or blanks at its ends comes back as it was.
  ini.WriteString(Section, "Host", QuotedForProfile(p.Host));
  ini.WriteString(Section, "UserName", QuotedForProfile(p.UserName));
  if (!keep) ini.WriteString(Section, "PassWord", sealed);
  ini.WriteInteger(Section, "Port", p.Port);
  ini.WriteInteger(Section, "Type", static_cast<uint8_t>(p.ProxyType));
  ini.WriteBool(Section, "Auth", p.Auth);
  if (ini.ReadString(TlsSection, ExtraCAFileKey, "") != value.ExtraCAFile)
    ini.WriteString(TlsSection, ExtraCAFileKey, QuotedForProfile(value.ExtraCAFile));
}

TLocalOptionsRec TLocalOptionsMng::Defaults() {
  TLocalOptionsRec r;
  r.ProxyData = TProxyData{"", "", "", DefaultPort, ptDirect, false};
  return r;
}

TFailure LoadLocalOptions(TLocalOptionsRec& options) {
  TFailure failure;
  try {
    options = TLocalOptionsMng().Options();
  } catch (const EIniFileException& e) {
    failure = e.Failure();
  }
  if (failure) {
    options = TLocalOptionsMng::Defaults();
    DebugLog("读取设置失败：" + FailureLogText(failure));
  }
  return failure;
}
