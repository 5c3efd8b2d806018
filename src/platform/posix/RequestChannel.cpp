// Request channels on POSIX: a Unix socket in the abstract namespace (gone
// with the process), answering peers of the same user only.
#include "platform/RequestChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

struct RequestChannel::State {
  posix::FileDescriptor listener;
  // A byte written here makes Serve return.
  posix::FileDescriptor wakeRead, wakeWrite;
};

namespace {

constexpr char RequestByte = 'R';
constexpr char AnswerByte = 'A';

// The abstract-namespace address of a channel; false when the name is too long.
bool ChannelAddress(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// poll() for one event on one descriptor until `until`, repeated on EINTR;
// >0 ready, 0 timed out, <0 error.
int PollOne(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

Result<std::unique_ptr<RequestChannel>> RequestChannel::Listen(const std::string& name) {
  constexpr std::string_view verb = "listen";
  sockaddr_un addr;
  socklen_t len = 0;
  if (!ChannelAddress(name, addr, len)) return OsError::FromCode(ENAMETOOLONG, verb, name);
  auto state = std::make_unique<State>();
  state->listener = posix::FileDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = state->listener.Get();
  if (listener < 0) return posix::LastError(verb, name);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return posix::LastError(verb, name);
  if (listen(listener, 8) != 0) return posix::LastError(verb, name);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return posix::LastError(verb, name);
  state->wakeRead = posix::FileDescriptor(wake[0]);
  state->wakeWrite = posix::FileDescriptor(wake[1]);
  return std::unique_ptr<RequestChannel>(new RequestChannel(std::move(state)));
}

RequestChannel::RequestChannel(std::unique_ptr<State> state) : FState(std::move(state)) {}

RequestChannel::~RequestChannel() = default;

void RequestChannel::Stop() {
  const char b = 0;
  (void)posix::WriteAll(FState->wakeWrite.Get(), &b, 1);
}

void RequestChannel::Serve(const std::function<void()>& handle) {
  const int listener = FState->listener.Get();
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {FState->wakeRead.Get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    posix::FileDescriptor conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.IsOpen()) continue;
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    if (getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 || peer.uid != geteuid()) continue;
    // A visitor that connects and stays silent must not hold up the others.
    char request = 0;
    if (PollOne(conn.Get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(1)) <= 0 ||
        posix::ReadSome(conn.Get(), &request, 1) != 1 || request != RequestByte)
      continue;
    handle();
    (void)send(conn.Get(), &AnswerByte, 1, MSG_NOSIGNAL);
  }
}

Status SendRequest(const std::string& name, int timeoutMs) {
  constexpr std::string_view verb = "send a request to";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_un addr;
  socklen_t len = 0;
  if (!ChannelAddress(name, addr, len)) return OsError::FromCode(ENAMETOOLONG, verb, name);
  posix::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.IsOpen()) return posix::LastError(verb, name);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A full backlog makes a non-blocking connect to a Unix socket fail with
    // EAGAIN instead of waiting; the channel is busy, not gone.
    if (errno != EINPROGRESS && errno != EAGAIN) return posix::LastError(verb, name);
    if (errno == EAGAIN) return OsError::FromCode(ETIMEDOUT, verb, name);
    const int n = PollOne(fd.Get(), POLLOUT, until);
    if (n < 0) return posix::LastError(verb, name);
    if (n == 0) return OsError::FromCode(ETIMEDOUT, verb, name);
  }
  if (send(fd.Get(), &RequestByte, 1, MSG_NOSIGNAL) != 1) return posix::LastError(verb, name);
  const int n = PollOne(fd.Get(), POLLIN, until);
  if (n < 0) return posix::LastError(verb, name);
  if (n == 0) return OsError::FromCode(ETIMEDOUT, verb, name);
  char answer = 0;
  const ssize_t got = posix::ReadSome(fd.Get(), &answer, 1);
  if (got < 0) return posix::LastError(verb, name);
  if (got == 0 || answer != AnswerByte) return OsError(ECONNRESET, verb, name, "The channel closed without an answer");
  return {};
}

}  // namespace platform
