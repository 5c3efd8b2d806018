/*
 * Installs the temporary directory as the application directory before resetting the services, and
 * on destruction resets them again while the override and the files still exist.
 */
#include "testlib/TempAppDir.h"

#include "platform/Paths.h"
#include "support/uFormAutoConfig.h"
#include "support/uMultipleLanguages.h"
#include "support/uVxDbg.h"

namespace testutil {

namespace {

void ResetServices() {
  ResetDebugLogForTests();
  ResetMultipleLanguages();
  ResetFormAutoConfig();
}

}  // namespace

TempAppDir::TempAppDir() {
  platform::SetApplicationDirOverride(Path());
  ResetServices();
}

TempAppDir::~TempAppDir() {
  ResetServices();
  platform::SetApplicationDirOverride("");
}

}  // namespace testutil
