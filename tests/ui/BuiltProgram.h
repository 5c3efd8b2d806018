// Running the built updater in an application directory of its own, the way
// a scheduler or the host application starts it: without a display.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <QTest>

#include "base/IniFiles.h"
#include "platform/Processes.h"
#include "testlib/TestUtil.h"

namespace builtprogram {

// Hides the display (and any platform choice) from the programs started
// while it lives.
class NoDisplay {
 public:
  NoDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      if (const char* v = std::getenv(name)) FSaved.emplace_back(name, v);
      unsetenv(name);
    }
  }
  ~NoDisplay() {
    for (const auto& [name, value] : FSaved) setenv(name.c_str(), value.c_str(), 1);
  }
  NoDisplay(const NoDisplay&) = delete;
  NoDisplay& operator=(const NoDisplay&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> FSaved;
};

// Runs <appDir>KivraUpdate.exe with `args` and "/debug" until it and its
// working copy have ended; the debug log they wrote to standard error. The
// run's exit code (the working copy's) goes to `exitCode` when given.
inline std::string Run(const std::string& appDir, const std::vector<std::string>& args, int* exitCode = nullptr) {
  NoDisplay noDisplay;
  std::vector<std::string> all = args;
  all.push_back("/debug");
  testing::internal::CaptureStderr();
  auto child = platform::SpawnProcess(appDir + "KivraUpdate.exe", all);
  EXPECT_TRUE(child.Ok());
  if (child.Ok()) {
    const int code = child->Wait().ValueOr(-1);
    EXPECT_GE(code, 0);
    if (exitCode) *exitCode = code;
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return testutil::ProcessesRunningFrom(appDir) == 0; }, 60000));
  return testing::internal::GetCapturedStderr();
}

inline bool NeedUpdate(const std::string& appDir) {
  return TIniFile(appDir + "Options.ini").ReadBool("Kivra", "NeedUpdate", false);
}

}  // namespace builtprogram
