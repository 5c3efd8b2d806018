// Running a program in this one's place on POSIX: the child is spawned with
// SIGTERM and SIGINT blocked here, so none can slip by between the spawn and
// the moment its pid is known; a handler then passes each one on.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

#include "platform/Launch.h"
#include "platform/Processes.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

constexpr int RelayedSignals[] = {SIGTERM, SIGINT};

// The child that receives the signals; 0 while there is none.
std::atomic<pid_t> gRelayTo{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void RelaySignal(int sig) {
  const int saved = errno;
  if (const pid_t pid = gRelayTo.load(); pid > 0) kill(pid, sig);
  errno = saved;
}

// Blocks the relayed signals for its lifetime and puts back the mask and the
// handlers that were in force before.
class RelayScope {
 public:
  RelayScope() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : RelayedSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &FMask);
    struct sigaction sa {};
    sa.sa_handler = RelaySignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(RelayedSignals); ++i) sigaction(RelayedSignals[i], &sa, &FActions[i]);
  }
  ~RelayScope() {
    Block();
    gRelayTo = 0;
    for (std::size_t i = 0; i < std::size(RelayedSignals); ++i) sigaction(RelayedSignals[i], &FActions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &FMask, nullptr);
  }
  RelayScope(const RelayScope&) = delete;
  RelayScope& operator=(const RelayScope&) = delete;

  // From here on, signals (also those held back so far) go to `pid`.
  void RelayTo(pid_t pid) {
    gRelayTo = pid;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : RelayedSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  // Signals are held back again (until the destructor restores the mask).
  void Block() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : RelayedSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  sigset_t FMask{};
  struct sigaction FActions[std::size(RelayedSignals)]{};
};

}  // namespace

Result<ProcessEnd> RunRelayingTermination(const std::string& program, const std::vector<std::string>& args) {
  RelayScope relay;
  // The child starts with no signal blocked and default handlers.
  auto child = SpawnProcess(program, args);
  if (!child) return child.Error();
  const auto pid = static_cast<pid_t>(child->Pid());
  relay.RelayTo(pid);
  // Looked at without collecting it, so its pid cannot be reused by another
  // process while a signal may still be passed on to it.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return posix::LastError("wait for", program);
  relay.Block();
  gRelayTo = 0;
  (void)child->Wait();
  if (info.si_code == CLD_EXITED) return ProcessEnd{info.si_status, 0};
  return ProcessEnd{0, info.si_status};
}

}  // namespace platform
