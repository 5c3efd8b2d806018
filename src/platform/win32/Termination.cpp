// Termination requests on Windows: the console's control events (Ctrl+C,
// Ctrl+Break, closing the console window, logoff, shutdown) are counted and
// signalled on an event; ConsumeTerminationRequests reads the count away, and
// a watch's thread waits for the event and takes the count over, so that it
// wakes its caller once for each request it sees.
#include "platform/Termination.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/win32/WinUtil.h"

namespace platform {

namespace {

constexpr std::string_view WatchVerb = "watch";
constexpr std::string_view WatchObject = "termination signals";

// Requests that neither a watch nor ConsumeTerminationRequests has taken yet.
std::atomic<unsigned> gPending{0};
// Requests that a watch took and that no ConsumeTerminationRequests has read yet.
std::atomic<bool> gTakenByWatch{false};
// Auto-reset, set by every request; written once by the installation.
std::atomic<HANDLE> gArrived{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ++gPending;
      SetEvent(gArrived.load());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ++gPending;
      SetEvent(gArrived.load());
      // The system ends the process as soon as the handler returns: the
      // program serves the request meanwhile and ends by its own course
      // (which ends this thread too), or the system's grace time runs out.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Status InstallTerminationRequests() {
  if (gArrived.load()) return {};
  HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!arrived) return win32::LastError(WatchVerb, WatchObject);
  gArrived = arrived;  // kept for the life of the process
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return win32::LastError(WatchVerb, WatchObject);
  return {};
}

bool ConsumeTerminationRequests() {
  // Both, always: the watch may have taken some and more may have come since.
  const bool taken = gTakenByWatch.exchange(false);
  return gPending.exchange(0) > 0 || taken;
}

struct TerminationWatch::State {
  win32::UniqueHandle stop;
  std::function<void()> wake;
  std::thread thread;

  void Run() {
    const HANDLE waits[2] = {stop.Get(), gArrived.load()};
    // Requests from before the start wake at once, even when an earlier
    // watch has taken the event for them. The event may also be set for
    // requests that were read away already: only a count wakes.
    for (;;) {
      if (gPending.exchange(0) > 0) {
        gTakenByWatch.store(true);
        wake();
      }
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    }
  }
};

Result<std::unique_ptr<TerminationWatch>> TerminationWatch::Start(std::function<void()> wake) {
  if (!gArrived.load()) return OsError(0, WatchVerb, WatchObject, "Termination requests are not installed");
  auto state = std::make_unique<State>();
  state->stop = win32::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop.IsOpen()) return win32::LastError(WatchVerb, WatchObject);
  state->wake = std::move(wake);
  try {
    state->thread = std::thread([s = state.get()] { s->Run(); });
  } catch (const std::system_error& e) {
    return OsError(e.code().value(), WatchVerb, WatchObject, e.what());
  }
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : FState(std::move(state)) {}

TerminationWatch::~TerminationWatch() {
  SetEvent(FState->stop.Get());
  FState->thread.join();
}

}  // namespace platform
