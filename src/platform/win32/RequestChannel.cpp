// Request channels on Windows: a named pipe of one instance, open to the
// current user only, refusing remote clients. The name carries the user's
// security identifier, so two users' channels never meet. A sender allows the
// server to take the foreground (AllowSetForegroundWindow) before it asks, so
// the instance it asks can bring its window forward.
#include "platform/RequestChannel.h"

#include "platform/win32/WinUtil.h"

#include <sddl.h>

#include <chrono>

namespace platform {

using win32::UniqueHandle;

struct RequestChannel::State {
  UniqueHandle pipe;
  UniqueHandle stop;     // set: Serve returns
  UniqueHandle ioEvent;  // signals the overlapped operation in hand
};

namespace {

constexpr char RequestByte = 'R';
constexpr char AnswerByte = 'A';

std::wstring PipePath(const std::string& name) {
  return L"\\\\.\\pipe\\" + win32::Widen(name) + L"." + win32::CurrentUserSid();
}

// Security attributes that give the current user, and no one else, full access.
class UserOnlySecurity {
 public:
  UserOnlySecurity() {
    const std::wstring sid = win32::CurrentUserSid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &FDescriptor, nullptr))
      FDescriptor = nullptr;
    FAttributes.nLength = sizeof FAttributes;
    FAttributes.lpSecurityDescriptor = FDescriptor;
    FAttributes.bInheritHandle = FALSE;
  }
  ~UserOnlySecurity() {
    if (FDescriptor) LocalFree(FDescriptor);
  }
  UserOnlySecurity(const UserOnlySecurity&) = delete;
  UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;

  [[nodiscard]] SECURITY_ATTRIBUTES* Get() { return FDescriptor ? &FAttributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  SECURITY_ATTRIBUTES FAttributes{};
};

// Outcome of an overlapped operation waited for.
enum class IoEnd { Done, Failed, TimedOut, Stopped };

// The error a call that starts an overlapped operation left: 0 when it
// completed at once, ERROR_IO_PENDING while it runs.
DWORD Started(BOOL completed) { return completed ? 0 : GetLastError(); }

// Waits for the overlapped operation on `handle` whose start left `started`
// (see Started), until `timeoutMs` has passed or `stop` is set (stop may be
// null). A pending operation that does not complete is cancelled and its end
// waited for, so `ov` and the buffer are free again on return.
IoEnd Finish(HANDLE handle, OVERLAPPED& ov, DWORD started, DWORD timeoutMs, HANDLE stop, DWORD* transferred) {
  DWORD n = 0;
  if (started == 0) {
    GetOverlappedResult(handle, &ov, &n, FALSE);
    if (transferred) *transferred = n;
    return IoEnd::Done;
  }
  if (started != ERROR_IO_PENDING) return IoEnd::Failed;
  const HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) CancelIoEx(handle, &ov);
  const BOOL ok = GetOverlappedResult(handle, &ov, &n, TRUE);
  if (transferred) *transferred = n;
  if (ok) return IoEnd::Done;
  if (r == WAIT_OBJECT_0) return IoEnd::Failed;
  return r == WAIT_TIMEOUT ? IoEnd::TimedOut : IoEnd::Stopped;
}

OVERLAPPED OverlappedOn(HANDLE event) {
  OVERLAPPED ov{};
  ResetEvent(event);
  ov.hEvent = event;
  return ov;
}

}  // namespace

Result<std::unique_ptr<RequestChannel>> RequestChannel::Listen(const std::string& name) {
  constexpr std::string_view verb = "listen";
  auto state = std::make_unique<State>();
  UserOnlySecurity security;
  // One instance, and the first one only: a second listener under a name in
  // use fails (ERROR_ACCESS_DENIED) instead of sharing it.
  state->pipe = UniqueHandle(CreateNamedPipeW(
      PipePath(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 16, 16, 0, security.Get()));
  if (!state->pipe.IsOpen()) return win32::LastError(verb, name);
  state->stop = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->ioEvent = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop.IsOpen() || !state->ioEvent.IsOpen()) return win32::LastError(verb, name);
  return std::unique_ptr<RequestChannel>(new RequestChannel(std::move(state)));
}

RequestChannel::RequestChannel(std::unique_ptr<State> state) : FState(std::move(state)) {}

RequestChannel::~RequestChannel() = default;

void RequestChannel::Stop() { SetEvent(FState->stop.Get()); }

void RequestChannel::Serve(const std::function<void()>& handle) {
  const HANDLE pipe = FState->pipe.Get();
  const HANDLE stop = FState->stop.Get();
  const HANDLE event = FState->ioEvent.Get();
  for (;;) {
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    OVERLAPPED ov = OverlappedOn(event);
    const DWORD connecting = Started(ConnectNamedPipe(pipe, &ov));
    // A client that came before the call is connected already.
    if (connecting != ERROR_PIPE_CONNECTED) {
      const IoEnd end = Finish(pipe, ov, connecting, INFINITE, stop, nullptr);
      if (end == IoEnd::Stopped) return;
      if (end != IoEnd::Done) {
        DisconnectNamedPipe(pipe);
        continue;
      }
    }
    // A client that connects and stays silent must not hold up the others.
    char request = 0;
    DWORD got = 0;
    ov = OverlappedOn(event);
    IoEnd end = Finish(pipe, ov, Started(ReadFile(pipe, &request, 1, nullptr, &ov)), 1000, stop, &got);
    if (end == IoEnd::Stopped) return;
    if (end == IoEnd::Done && got == 1 && request == RequestByte) {
      handle();
      ov = OverlappedOn(event);
      end = Finish(pipe, ov, Started(WriteFile(pipe, &AnswerByte, 1, nullptr, &ov)), 1000, stop, nullptr);
      if (end == IoEnd::Done) {
        // Disconnecting drops what the client has not read yet: wait until it
        // has read the answer and closed its end (the read then fails).
        char extra = 0;
        ov = OverlappedOn(event);
        (void)Finish(pipe, ov, Started(ReadFile(pipe, &extra, 1, nullptr, &ov)), 1000, stop, nullptr);
      }
    }
    DisconnectNamedPipe(pipe);
    if (end == IoEnd::Stopped) return;
  }
}

Status SendRequest(const std::string& name, int timeoutMs) {
  constexpr std::string_view verb = "send a request to";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto leftMs = [&until] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : DWORD{0};
  };
  const OsError timedOut = OsError::FromCode(ErrorCodeOf(ErrorClass::TimedOut), verb, name);
  const std::wstring path = PipePath(name);
  UniqueHandle pipe;
  for (;;) {
    pipe = UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.IsOpen()) break;
    // The one instance serves another client: wait for it to be free.
    if (GetLastError() != ERROR_PIPE_BUSY) return win32::LastError(verb, name);
    const DWORD left = leftMs();
    if (left == 0 || (!WaitNamedPipeW(path.c_str(), left) && GetLastError() == ERROR_SEM_TIMEOUT)) return timedOut;
  }
  // The server may then bring its window to the foreground, which Windows
  // otherwise allows only to the process the user worked with last.
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe.Get(), &server)) AllowSetForegroundWindow(server);

  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.IsOpen()) return win32::LastError(verb, name);
  OVERLAPPED ov = OverlappedOn(event.Get());
  IoEnd end =
      Finish(pipe.Get(), ov, Started(WriteFile(pipe.Get(), &RequestByte, 1, nullptr, &ov)), leftMs(), nullptr, nullptr);
  if (end == IoEnd::TimedOut) return timedOut;
  if (end != IoEnd::Done) return win32::LastError(verb, name);
  char answer = 0;
  DWORD got = 0;
  ov = OverlappedOn(event.Get());
  end = Finish(pipe.Get(), ov, Started(ReadFile(pipe.Get(), &answer, 1, nullptr, &ov)), leftMs(), nullptr, &got);
  if (end == IoEnd::TimedOut) return timedOut;
  if (end != IoEnd::Done || got != 1 || answer != AnswerByte)
    return OsError(ERROR_BROKEN_PIPE, verb, name, "The channel closed without an answer");
  return {};
}

}  // namespace platform
