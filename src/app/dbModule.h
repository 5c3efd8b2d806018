// The program's data module: loads the proxy settings in force before any
// window exists.
#pragma once

class TdbVxModule {
 public:
  TdbVxModule() { DataModuleCreate(); }

 private:
  // Reads Options.ini [Proxy], [Kivra] and [TLS] into LocalOptions; one that
  // cannot be read gives the defaults and is logged (LoadLocalOptions).
  void DataModuleCreate();
};
