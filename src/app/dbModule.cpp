#include "app/dbModule.h"

// A settings file that cannot be read is logged and leaves the defaults in
// force: the updater still starts, and its caller learns the failure from
// LoadFailure().
void TdbVxModule::DataModuleCreate() { FLoadFailure = LoadLocalOptions(FOptions); }
