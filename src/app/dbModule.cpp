#include "app/dbModule.h"

#include "download/uLocalOptionMng.h"

void TdbVxModule::DataModuleCreate() {
  const TLocalOptionsMng store;
  LocalOptions = store.Options();
}
