// The proxy settings in section [Proxy] of Options.ini, and the settings in force.
#pragma once

#include <memory>
#include <string>

#include "base/IniFiles.h"
#include "download/uVxDownloaderLib.h"

struct TLocalOptionsRec {
  TProxyData ProxyData;
  bool operator==(const TLocalOptionsRec&) const = default;
};

class TLocalOptionsMng {
 public:
  TLocalOptionsMng();  // on <application dir>Options.ini; creates no file
  [[nodiscard]] TLocalOptionsRec Options() const;  // reads the file
  void SetOptions(const TLocalOptionsRec& value);  // writes; throws EIniFileException

 private:
  std::string FConfigFilename;
  std::unique_ptr<TIniFile> FIniFileInstance;
};

// The settings in force, loaded at start-up; main thread only.
extern TLocalOptionsRec LocalOptions;
