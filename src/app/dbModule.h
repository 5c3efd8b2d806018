// The program's data module: loads the proxy settings in force before any
// window exists.
#pragma once

class TdbVxModule {
 public:
  TdbVxModule() { DataModuleCreate(); }

 private:
  // Reads Options.ini [Proxy] and [TLS] into LocalOptions.
  void DataModuleCreate();
};
