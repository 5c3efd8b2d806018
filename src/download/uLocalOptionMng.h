// The proxy settings in section [Proxy] of Options.ini, the download settings
// in section [Kivra] and the extra certificate authorities of section [TLS].
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Failure.h"
#include "base/IniFiles.h"
#include "download/uVxDownloaderLib.h"

struct TLocalOptionsRec {
  TProxyData ProxyData;
  // [TLS] ExtraCAFile: a PEM file of certificate authorities that https
  // trusts besides the system's, as written (a relative path is taken from
  // the application directory by the downloader); "" for none.
  std::string ExtraCAFile;
  // [Kivra] MaxParallelTransfers: how many files of an update transfer at
  // once; 1 fetches them one after the other. Read as 1 to 16 (a value out
  // of range is taken to the nearer end, one that is no number reads as the
  // default). Set by hand in the file: SetOptions leaves it alone.
  int MaxParallelTransfers = DefaultMaxParallelTransfers;
  bool operator==(const TLocalOptionsRec&) const = default;
};

class TLocalOptionsMng {
 public:
  TLocalOptionsMng();  // on <application dir>Options.ini; creates no file
  // Reads the file; a missing file, section or key gives the defaults. A file
  // that is there but cannot be used throws EIniFileException naming it:
  // ReadFailed past TIniFile::MaxFileBytes or when it cannot be read.
  [[nodiscard]] TLocalOptionsRec Options() const;
  // Writes; throws EIniFileException naming the file. The password is
  // stored protected for the current user, never in clear; one longer than
  // MaxPasswordLength bytes cannot be stored and raises the error (keys
  // written before it stay written). ExtraCAFile is written only when it
  // differs from the file's, so an empty one adds no key. Texts are stored
  // so that they read back exactly, quotes and blanks at their ends included.
  void SetOptions(const TLocalOptionsRec& value);

  // What a missing Options.ini reads as.
  [[nodiscard]] static TLocalOptionsRec Defaults();
  static constexpr uint16_t DefaultPort = 8080;

  // The protected form of a password must fit the 2047 characters a value
  // is read back with.
  static constexpr std::size_t MaxPasswordLength = 1487;

 private:
  [[nodiscard]] std::string SealPassword(const std::string& clear) const;

  std::string FConfigFilename;
  std::unique_ptr<TIniFile> FIniFileInstance;
};

// Start-up: reads Options.ini into `options`, the settings in force of the
// run (the update session owns them). A file that cannot be used (too large,
// unreadable) stops nothing: `options` gets the defaults, the debug log gets
// one line "读取设置失败：<failure>", and the failure is returned. None when it
// read the file or found none.
TFailure LoadLocalOptions(TLocalOptionsRec& options);
