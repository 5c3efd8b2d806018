// Helpers of the session's tests: a view that records what it is shown, the
// loop that serves the workers, and the built program run as a script would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Thread.h"
#include "platform/Processes.h"
#include "session/uUpdateSession.h"
#include "testlib/Pump.h"
#include "testlib/TestUtil.h"

namespace sessiontest {

// The view of a window, without a window.
class TRecordingView : public TUpdateSessionObserver {
 public:
  void ViewChanged(const TWizardView& view) override {
    if (States.empty() || States.back() != view.State) States.push_back(view.State);
    Last = view;
  }
  void FileStarted(const std::string&) override {}
  void FileDone(const std::string&, int) override {}
  bool OfferElevation(const TFailure& failure) override {
    Offered.push_back(failure);
    return false;
  }
  void Ended() override { ++EndedCount; }

  std::vector<TSessionState> States;
  TWizardView Last;
  std::vector<TFailure> Offered;
  int EndedCount = 0;
};

// Serves the workers' calls until `done` holds (at most a minute).
inline bool Serve(const std::function<bool()>& done) { return testutil::PumpUntil(done, 60000); }

// While it lives, DISPLAY is `display` ("" : not set), and no other display
// or platform is chosen.
class TDisplayOverride {
 public:
  explicit TDisplayOverride(const std::string& display) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      if (const char* v = std::getenv(name)) FSaved.emplace_back(name, v);
      unsetenv(name);
    }
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  }
  ~TDisplayOverride() {
    unsetenv("DISPLAY");
    for (const auto& [name, value] : FSaved) setenv(name.c_str(), value.c_str(), 1);
  }
  TDisplayOverride(const TDisplayOverride&) = delete;
  TDisplayOverride& operator=(const TDisplayOverride&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> FSaved;
};

struct TRun {
  int Code = -1;
  std::string Log;  // the debug log the program wrote to standard error
};

// Runs the built program in `appDir` with `args` and "/debug", as the user
// `uid` when it is not 0, and waits for it and its working copy. The
// environment's display is replaced by `display` ("" : none); by default one
// that does not exist, as a run that needs none must never try to open it.
inline constexpr const char* UnreachableDisplay = "127.0.0.1:97";
inline TRun RunBuilt(const std::string& appDir, std::vector<std::string> args, uid_t uid = 0,
                     const std::string& display = UnreachableDisplay) {
  args.emplace_back("/debug");
  std::string program = appDir + "KivraUpdate.exe";
  if (uid != 0) {
    args.insert(args.begin(),
                {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  TRun run;
  TDisplayOverride displayOverride(display);
  testing::internal::CaptureStderr();
  auto child = platform::SpawnProcess(program, args);
  EXPECT_TRUE(child.Ok()) << (child.Ok() ? "" : child.Error().Message());
  if (child.Ok()) run.Code = child->Wait().ValueOr(-1);
  EXPECT_TRUE(Serve([&] { return testutil::ProcessesRunningFrom(appDir) == 0; }));
  run.Log = testing::internal::GetCapturedStderr();
  return run;
}

}  // namespace sessiontest
