// One working instance per user on POSIX: shared memory whose owner holds an
// flock on it, request channels in the abstract Unix socket namespace, and
// termination signals turned into readable bytes of a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/Platform.h"
#include "platform/posix/Handles.h"
#include "platform/posix/PosixUtil.h"

namespace platform {

namespace {

constexpr char RequestByte = 'R';
constexpr char AnswerByte = 'A';

// Shared-memory names are machine-wide here: the user's id keeps users apart,
// as per-session names do elsewhere.
std::string SharedMemoryName(const std::string& name) { return "/" + name + "." + std::to_string(geteuid()); }

// Whether the name still refers to the object open as `fd`: an owner that
// ends removes the name, so a lock won on an object that lost its name owns
// nothing.
bool NameStillRefersTo(const std::string& osName, int fd) {
  posix::FileDescriptor again(shm_open(osName.c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat mine {}, named {};
  return again.IsOpen() && fstat(fd, &mine) == 0 && fstat(again.Get(), &named) == 0 && posix::SameFile(mine, named);
}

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

// ---- SharedMemory ---------------------------------------------------------------

Result<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size, bool createIfMissing) {
  constexpr std::string_view verb = "open shared memory";
  if (name.empty() || name.find('/') != std::string::npos)
    return OsError(EINVAL, verb, name, "A name holds no '/' and is not empty");
  SharedMemory block;
  block.FOsName = SharedMemoryName(name);
  // A few rounds at most: one is lost each time an owner removes the name
  // between our opening and our locking.
  for (int round = 0; round < 16; ++round) {
    posix::FileDescriptor fd(
        shm_open(block.FOsName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (createIfMissing ? O_CREAT : 0), 0600));
    if (!fd.IsOpen()) return posix::LastError(verb, name);
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) return posix::LastError(verb, name);
    // Anyone may create names in the shared directory: a block that another
    // user made under ours is not ours to trust.
    if (st.st_uid != geteuid()) return OsError(EPERM, verb, name, "It belongs to another user");

    bool owner = false;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      if (!NameStillRefersTo(block.FOsName, fd.Get())) continue;
      if (!createIfMissing) return OsError(ENOENT, verb, name, "No live process owns it");
      owner = true;
    } else if (errno != EWOULDBLOCK) {
      return posix::LastError(verb, name);
    }
    // Never shrunk: a visitor may have mapped the earlier size. A visitor that
    // comes before the owner has sized the block sizes it the same way.
    if (static_cast<std::size_t>(st.st_size) < size && ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
      return posix::LastError(verb, name);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) return posix::LastError(verb, name);
    if (owner) std::memset(data, 0, size);  // a dead owner's content is not ours
    block.FHandle = fd.Release();
    block.FData = data;
    block.FSize = size;
    block.FOwner = owner;
    return block;
  }
  return OsError(EAGAIN, verb, name, "Its owners kept changing");
}

void SharedMemory::Release() noexcept {
  if (FData) munmap(FData, FSize);
  // Removed while the lock is still held, so no one can take over a block
  // that is about to lose its name without noticing.
  if (FOwner) shm_unlink(FOsName.c_str());
  posix::FileDescriptor release(static_cast<int>(FHandle));
  FHandle = -1;
  FData = nullptr;
  FSize = 0;
  FOwner = false;
}

SharedMemory::~SharedMemory() { Release(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : FHandle(std::exchange(other.FHandle, -1)),
      FData(std::exchange(other.FData, nullptr)),
      FSize(std::exchange(other.FSize, 0)),
      FOwner(std::exchange(other.FOwner, false)),
      FOsName(std::move(other.FOsName)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    FHandle = std::exchange(other.FHandle, -1);
    FData = std::exchange(other.FData, nullptr);
    FSize = std::exchange(other.FSize, 0);
    FOwner = std::exchange(other.FOwner, false);
    FOsName = std::move(other.FOsName);
  }
  return *this;
}

// ---- RequestChannel -------------------------------------------------------------

Result<std::unique_ptr<RequestChannel>> RequestChannel::Listen(const std::string& name) {
  constexpr std::string_view verb = "listen";
  sockaddr_un addr;
  socklen_t len = 0;
  if (!ChannelAddress(name, addr, len)) return OsError::FromCode(ENAMETOOLONG, verb, name);
  posix::FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.IsOpen()) return posix::LastError(verb, name);
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return posix::LastError(verb, name);
  if (listen(listener.Get(), 8) != 0) return posix::LastError(verb, name);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return posix::LastError(verb, name);
  return std::unique_ptr<RequestChannel>(new RequestChannel(listener.Release(), wake[0], wake[1]));
}

RequestChannel::RequestChannel(int listener, int wakeRead, int wakeWrite)
    : FListener(listener), FWakeRead(wakeRead), FWakeWrite(wakeWrite) {}

RequestChannel::~RequestChannel() {
  for (int fd : {FListener, FWakeRead, FWakeWrite}) posix::FileDescriptor release(fd);
}

void RequestChannel::Stop() {
  const char b = 0;
  (void)posix::WriteAll(FWakeWrite, &b, 1);
}

void RequestChannel::Serve(const std::function<void()>& handle) {
  for (;;) {
    pollfd p[2] = {{FListener, POLLIN, 0}, {FWakeRead, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    posix::FileDescriptor conn(accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.IsOpen()) continue;
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    if (getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 || peer.uid != geteuid()) continue;
    // A visitor that connects and stays silent must not hold up the others.
    char request = 0;
    if (PollOne(conn.Get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(1)) <= 0 || posix::ReadSome(conn.Get(), &request, 1) != 1 ||
        request != RequestByte)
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

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

// ---- termination requests -------------------------------------------------------

namespace {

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

}  // namespace

Status InstallTerminationRequests() {
  constexpr std::string_view verb = "watch";
  constexpr std::string_view object = "termination signals";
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

intptr_t TerminationRequestHandle() { return gTermRead; }

bool ConsumeTerminationRequests() {
  if (gTermRead == -1) return false;
  bool any = false;
  char buf[64];
  while (posix::ReadSome(gTermRead, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace platform
