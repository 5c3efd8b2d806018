// The program's run below the windows: the self-relaunch, the working
// instance and its update session, run without the window system where the
// mode needs no window. The window system comes in through TAppWindows only,
// so a build without windows links the same run.
#pragma once

class TUpdateSession;

struct TAppWindows {
  // Whether a window could be shown now (a display is there).
  bool (*haveDisplay)() = nullptr;
  // Shows the wizard as the view of the session and runs the message loop
  // until the session ends.
  void (*runWithWindow)(TUpdateSession& session, const char* argv0) = nullptr;
  // Set instead of the two above in a build that has no windows: the reason
  // told on standard error when a run needs a window.
  const char* noWindowsReason = nullptr;
};

// The whole program from its arguments to its exit code.
[[nodiscard]] int RunKivraUpdate(int argc, char** argv, const TAppWindows& windows);
