// Termination requests on POSIX: SIGTERM and SIGINT become bytes in a
// non-blocking pipe (the one thing a signal handler can safely do), read
// away by ConsumeTerminationRequests or by a watch's thread.
#include "platform/Termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

constexpr std::string_view WatchVerb = "watch";
constexpr std::string_view WatchObject = "termination signals";

// The pipe's ends; written once by the installation, before the handler can run.
int gTermRead = -1;
int gTermWrite = -1;

extern "C" void OnTerminationSignal(int) {
  // Only async-signal-safe work here: one byte into a non-blocking pipe. A
  // full pipe already tells that a request is pending.
  const int saved = errno;
  const char b = 1;
  (void)!write(gTermWrite, &b, 1);
  errno = saved;
}

// Requests that a watch's thread read from the pipe and that no
// ConsumeTerminationRequests has taken yet.
std::atomic<bool> gTakenByWatch{false};

// Reads what the pipe holds; true when there was anything.
bool DrainPipe() {
  bool any = false;
  char buf[64];
  while (posix::ReadSome(gTermRead, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace

Status InstallTerminationRequests() {
  constexpr std::string_view verb = WatchVerb;
  constexpr std::string_view object = WatchObject;
  if (gTermRead != -1) return {};
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return posix::LastError(verb, object);
  gTermRead = p[0];
  gTermWrite = p[1];
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT})
    if (sigaction(sig, &sa, nullptr) != 0) return posix::LastError(verb, object);
  return {};
}

bool ConsumeTerminationRequests() {
  if (gTermRead == -1) return false;
  // Both, always: the watch may have taken some and more may be in the pipe.
  const bool taken = gTakenByWatch.exchange(false);
  return DrainPipe() || taken;
}

// The watch's thread waits for the pipe to become readable and for its own
// stop pipe; it marks what it read as pending before it wakes the caller, so
// a request is never lost between the two readers.
struct TerminationWatch::State {
  posix::FileDescriptor stopRead, stopWrite;
  std::function<void()> wake;
  std::thread thread;

  void Run() {
    for (;;) {
      pollfd p[2] = {{gTermRead, POLLIN, 0}, {stopRead.Get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if ((p[0].revents & POLLIN) && DrainPipe()) {
        gTakenByWatch.store(true);
        wake();
      }
    }
  }
};

Result<std::unique_ptr<TerminationWatch>> TerminationWatch::Start(std::function<void()> wake) {
  if (gTermRead == -1) return OsError(0, WatchVerb, WatchObject, "Termination requests are not installed");
  auto state = std::make_unique<State>();
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return posix::LastError(WatchVerb, WatchObject);
  state->stopRead = posix::FileDescriptor(p[0]);
  state->stopWrite = posix::FileDescriptor(p[1]);
  state->wake = std::move(wake);
  try {
    state->thread = std::thread([s = state.get()] { s->Run(); });
  } catch (const std::system_error& e) {
    return OsError::FromCode(e.code().value(), WatchVerb, WatchObject);
  }
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : FState(std::move(state)) {}

TerminationWatch::~TerminationWatch() {
  const char b = 0;
  (void)posix::WriteAll(FState->stopWrite.Get(), &b, 1);
  FState->thread.join();
}

}  // namespace platform
