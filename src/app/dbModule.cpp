#include "app/dbModule.h"

#include "download/uLocalOptionMng.h"

// A settings file that cannot be read is logged and leaves the defaults in
// force: the updater still starts, and its caller learns the failure from
// LocalOptionsLoadFailure().
void TdbVxModule::DataModuleCreate() { (void)LoadLocalOptions(); }
