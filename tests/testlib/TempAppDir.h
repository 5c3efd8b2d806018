// The temporary application directory of the tests of the support layer and
// the layers above it.
#pragma once

#include "testlib/TestUtil.h"

namespace testutil {

// A temporary directory that the whole system takes as its application
// directory while the object lives; also resets the process-wide services
// (debug log, localisation, form layout store).
class TempAppDir : public TempDir {
 public:
  TempAppDir();
  ~TempAppDir();
};

}  // namespace testutil
