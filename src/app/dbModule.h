// The program's data module: loads the settings in force before any window
// exists.
#pragma once

#include "base/Failure.h"
#include "download/uLocalOptionMng.h"

class TdbVxModule {
 public:
  // Loads into `options` (the session's settings, which must outlive the
  // module).
  explicit TdbVxModule(TLocalOptionsRec& options) : FOptions(options) { DataModuleCreate(); }

  // Why Options.ini could not be read at the load; None when it was read or
  // there was none.
  [[nodiscard]] const TFailure& LoadFailure() const { return FLoadFailure; }

 private:
  // Reads Options.ini [Proxy], [Kivra] and [TLS] into the settings; one that
  // cannot be read gives the defaults and is logged (LoadLocalOptions).
  void DataModuleCreate();

  TLocalOptionsRec& FOptions;
  TFailure FLoadFailure;
};
