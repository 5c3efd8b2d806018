// The error classes callers decide by: the OS's numbers map onto them, and a
// number made for a class reads as that class again.
#include "platform/Status.h"

#include <gtest/gtest.h>

#include <cerrno>

// Other is the class for whatever has no class of its own, and 0, which is no error number, lands
// there too.
TEST(ErrorClass, OsNumbersMapOntoTheClasses) {
  using platform::ErrorClass;
  struct Case {
    int code;
    ErrorClass expected;
  };
  const Case cases[] = {
      {EACCES, ErrorClass::NoPermission},
      {EPERM, ErrorClass::NoPermission},
      {EROFS, ErrorClass::NoPermission},
      {ENOSPC, ErrorClass::NoSpace},
      {EDQUOT, ErrorClass::NoSpace},
      {ENOENT, ErrorClass::NotFound},
      {EEXIST, ErrorClass::AlreadyExists},
      {ETIMEDOUT, ErrorClass::TimedOut},
      {EIO, ErrorClass::Other},
      {EISDIR, ErrorClass::Other},
      {0, ErrorClass::Other},
  };
  // Each number takes both routes, the free function and the error object made by FromCode, so the
  // two cannot drift apart.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ClassifyError(c.code), c.expected) << c.code;
    EXPECT_EQ(platform::OsError::FromCode(c.code, "read", "x").Class(), c.expected) << c.code;
  }
}

TEST(ErrorClass, ANumberMadeForAClassReadsAsThatClass) {
  using platform::ErrorClass;
  // Other is missing from this list because several numbers share it, EIO and EISDIR among them,
  // so no single number could stand for it.
  for (const ErrorClass c : {ErrorClass::NoPermission, ErrorClass::NoSpace, ErrorClass::NotFound,
                             ErrorClass::AlreadyExists, ErrorClass::TimedOut}) {
    const int code = platform::ErrorCodeOf(c);
    EXPECT_NE(code, 0);
    EXPECT_EQ(platform::ClassifyError(code), c) << code;
    EXPECT_FALSE(platform::ErrorText(code).empty());
  }
  // 0 still reads back as Other, as the last row of the table above shows.
  EXPECT_EQ(platform::ErrorCodeOf(ErrorClass::Other), 0);
}
