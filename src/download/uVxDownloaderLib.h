// Shared types of the download engine, and two routines of the staging area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Classes.h"

enum TVxProxyType : uint8_t { ptDirect = 0, ptHttp = 1, ptSocket4 = 2, ptSocket5 = 3 };
enum TProxyState : uint8_t { psSuccess = 0, psFailure = 1 };

struct TProxyData {
  std::string Host;
  std::string UserName;
  std::string PassWord;  // in memory always in clear; never logged or shown
  uint16_t Port = 0;
  TVxProxyType ProxyType = ptDirect;
  bool Auth = false;
  bool operator==(const TProxyData&) const = default;
};

// The six proxy properties that the downloader and its worker thread both
// carry, held as one TProxyData so they are handed on in one piece.
class TVxProxyProperties {
 public:
  const std::string& ProxyHost() const { return FProxy.Host; }
  void SetProxyHost(const std::string& v) { FProxy.Host = v; }
  uint16_t ProxyPort() const { return FProxy.Port; }
  void SetProxyPort(uint16_t v) { FProxy.Port = v; }
  const std::string& ProxyUserName() const { return FProxy.UserName; }
  void SetProxyUserName(const std::string& v) { FProxy.UserName = v; }
  const std::string& ProxyPassword() const { return FProxy.PassWord; }
  void SetProxyPassword(const std::string& v) { FProxy.PassWord = v; }
  TVxProxyType ProxyType() const { return FProxy.ProxyType; }
  void SetProxyType(TVxProxyType v) { FProxy.ProxyType = v; }
  bool ProxyAuth() const { return FProxy.Auth; }
  void SetProxyAuth(bool v) { FProxy.Auth = v; }
  const TProxyData& ProxyData() const { return FProxy; }
  void SetProxyData(const TProxyData& v) { FProxy = v; }

 protected:
  ~TVxProxyProperties() = default;

  TProxyData FProxy;
};

// How many files of a list download transfer at once unless a setting says
// otherwise (Options.ini, [Kivra] MaxParallelTransfers).
inline constexpr int DefaultMaxParallelTransfers = 4;

// Largest manifest accepted from a server, and read from disk, in bytes,
// unless a setting says otherwise (Options.ini, [Kivra] MaxManifestBytes). A
// manifest lists each file of a release in one line of about 120 bytes with
// its digest and size: a release of a million files needs about 124 MB. The
// cap stops an endless body before it fills a disk, and bounds the memory of
// every reader of a manifest, which holds its text whole.
inline constexpr std::int64_t DefaultMaxManifestBytes = 256 * 1024 * 1024;

using TMsgEvent = std::function<void(TObject* Sender, const std::string& Msg)>;
using TVxProxyCntEvent = std::function<void(TObject* Sender, TProxyState State)>;
// Judges a fetched file before it replaces the one under its name: "" takes
// it, any other text is why it is refused (the file then fails with that
// message, an internal failure). A refusal with a kind of its own (a page
// that is no manifest, a bad signature) is thrown as EFailure instead: the
// file fails with that failure and the exception's message. Gets the file's
// name as listed and the path of its complete temporary copy; runs on the
// downloading thread.
using TVxAcceptFileFunc = std::function<std::string(const std::string& fileName, const std::string& tempPath)>;

// What a release file must be, from the third and fourth items of its
// manifest entry, as written there: the SHA-256 of its content (64 hex
// digits) and its size in bytes. An empty text checks nothing.
struct TVxFileCheck {
  std::string Sha256;
  std::string Size;
  [[nodiscard]] bool Empty() const { return Sha256.empty() && Size.empty(); }
  bool operator==(const TVxFileCheck&) const = default;
};
// "" when a file `name` of `size` bytes whose content has the digest
// `sha256Hex` passes `check`; otherwise why not, naming the file (a check
// whose texts are no digest or no size fails every file).
[[nodiscard]] std::string CheckFileDigest(const TVxFileCheck& check, const std::string& name,
                                          const std::string& sha256Hex, std::int64_t size);

// Name of a proxy kind as the log writes it ("ptDirect" ...); for a value
// outside the four kinds, its number.
[[nodiscard]] std::string ProxyTypeName(TVxProxyType type);

// A relative path of a manifest entry is valid when it is not empty, does not
// begin with '\' or '/', holds no ':' and no control character (codes 0..31
// and 127) and has no ".." segment (segments being separated by '\' or '/'):
// it then always names a place inside the application directory.
[[nodiscard]] bool IsValidRelativePath(const std::string& path);

// The path with every '\' replaced by '/'.
[[nodiscard]] std::string ToURLPath(const std::string& path);

// Runs a program of the staging directory and waits for it; a name that is
// no valid relative path, or a program that does not start, does nothing.
void RunStagedProgram(const std::string& fileName);
