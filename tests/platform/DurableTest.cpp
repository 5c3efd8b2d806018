/*
 * Runs platform::RemoveFilesAndDirectory on real directories and compares its result with what is
 * left on disk. A run with one absent name, and a second run on the vanished directory, must both
 * report success. Anything that was not removed must survive and turn the result false.
 */
#include "platform/Durable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testlib/TestUtil.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

// Enough names for the removal to run on several threads.
std::vector<std::string> Numbered(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(std::to_string(i));
  return names;
}

TEST(RemoveFilesAndDirectory, RemovesTheNamesAndTheDirectoryMissingNamesCountAsRemoved) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{2000}}) {
    SCOPED_TRACE(count);
    TempDir root;
    const std::string dir = root / "backups";
    std::vector<std::string> names = Numbered(count);
    for (std::size_t i = 1; i < count; ++i) WriteFile(dir + "/" + names[i], "x");  // "0" is missing

    EXPECT_TRUE(platform::RemoveFilesAndDirectory(dir, names));
    EXPECT_FALSE(fs::exists(dir));
    // Nothing there at all is nothing left to remove.
    EXPECT_TRUE(platform::RemoveFilesAndDirectory(dir, names));
  }
}

TEST(RemoveFilesAndDirectory, WhatItWasNotToldOfStaysAndSaysSo) {
  TempDir root;
  const std::string dir = root / "backups";
  WriteFile(dir + "/0", "x");
  WriteFile(dir + "/other", "kept");
  // "1" is a listed name but a directory with content, so it must neither be emptied nor count as
  // removed.
  WriteFile(dir + "/1/inside", "a directory under a listed name");

  EXPECT_FALSE(platform::RemoveFilesAndDirectory(dir, {"0", "1"}));
  EXPECT_FALSE(fs::exists(dir + "/0"));
  EXPECT_TRUE(fs::exists(dir + "/other"));
  EXPECT_TRUE(fs::exists(dir + "/1/inside"));
}

}  // namespace
