// Shared memory with a live owner on Windows: a named file mapping backed by
// the paging file, under the block's name unchanged (the session's namespace,
// so another session's block of the same name is another one), and beside it
// a named mutex whose holder is the owner. The system releases a mutex whose
// holder ended, also by a crash, and the next one to wait for it gets it.
#include "platform/SharedMemory.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/win32/WinUtil.h"

namespace platform {

namespace {

using win32::UniqueHandle;

// A mutex belongs to the thread that took it, and is released when that
// thread ends. Ownership must last as long as the block, whichever thread
// opened it or moves and destroys it, so a thread of its own takes the mutex,
// holds it and releases it.
class MutexHolder {
 public:
  // Tries once, without waiting; Owns() tells the outcome.
  explicit MutexHolder(HANDLE mutex) : FMutex(mutex) {
    FThread = std::thread([this] { Run(); });
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return FTried; });
  }
  ~MutexHolder() {
    {
      std::lock_guard lock(FLock);
      FRelease = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

  [[nodiscard]] bool Owns() const { return FOwns; }
  // The error code of a failed attempt (not one that found a live owner).
  [[nodiscard]] DWORD Error() const { return FError; }

 private:
  void Run() {
    // An abandoned mutex is taken over: its holder ended without letting go.
    const DWORD r = WaitForSingleObject(FMutex, 0);
    std::unique_lock lock(FLock);
    FOwns = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    if (r == WAIT_FAILED) FError = GetLastError();
    FTried = true;
    FChanged.notify_all();
    if (!FOwns) return;
    FChanged.wait(lock, [this] { return FRelease; });
    ReleaseMutex(FMutex);
  }

  HANDLE FMutex;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FTried = false, FOwns = false, FRelease = false;
  DWORD FError = 0;
  std::thread FThread;
};

}  // namespace

struct SharedMemory::State {
  UniqueHandle mapping;
  UniqueHandle mutex;
  std::unique_ptr<MutexHolder> holder;  // only while this process owns the block
  void* data = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (data) UnmapViewOfFile(data);
    // The mapping goes with its last handle; the mutex is released before
    // its handle is closed.
    holder.reset();
  }
};

Result<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size, bool createIfMissing) {
  constexpr std::string_view verb = "open shared memory";
  if (name.empty() || name.find_first_of("/\\") != std::string::npos)
    return OsError(ERROR_INVALID_NAME, verb, name, "A name holds no '/' or '\\' and is not empty");
  const std::wstring mappingName = win32::Widen(name);
  const std::wstring mutexName = mappingName + L".Owner";

  // The mapping first, as every instance does, so that an owner's block
  // always exists by the time the owner holds the mutex.
  UniqueHandle mapping;
  if (createIfMissing) {
    mapping = UniqueHandle(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                              static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32),
                                              static_cast<DWORD>(size), mappingName.c_str()));
  } else {
    mapping = UniqueHandle(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mappingName.c_str()));
  }
  if (!mapping.IsOpen()) {
    if (!createIfMissing && GetLastError() == ERROR_FILE_NOT_FOUND)
      return OsError(ERROR_FILE_NOT_FOUND, verb, name, "No live process owns it");
    return win32::LastError(verb, name);
  }

  UniqueHandle mutex(createIfMissing ? CreateMutexW(nullptr, FALSE, mutexName.c_str())
                                     : OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.c_str()));
  if (!mutex.IsOpen()) {
    if (!createIfMissing && GetLastError() == ERROR_FILE_NOT_FOUND)
      return OsError(ERROR_FILE_NOT_FOUND, verb, name, "No live process owns it");
    return win32::LastError(verb, name);
  }
  std::unique_ptr<MutexHolder> holder;
  try {
    holder = std::make_unique<MutexHolder>(mutex.Get());
  } catch (const std::system_error& e) {
    return OsError(e.code().value(), verb, name, e.what());
  }
  if (holder->Error() != 0) return OsError::FromCode(static_cast<int>(holder->Error()), verb, name);
  const bool owner = holder->Owns();
  if (!owner) holder.reset();
  if (owner && !createIfMissing) return OsError(ERROR_FILE_NOT_FOUND, verb, name, "No live process owns it");

  // A block made smaller by another caller cannot be mapped at this size.
  void* data = MapViewOfFile(mapping.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!data) return win32::LastError(verb, name);
  // A new block is zeroed by the system; one that outlived its dead owner
  // (a visitor still held it) is not ours.
  if (owner) std::memset(data, 0, size);

  SharedMemory block;
  block.FState = std::make_unique<State>();
  block.FState->mapping = std::move(mapping);
  block.FState->mutex = std::move(mutex);
  block.FState->holder = std::move(holder);
  block.FState->data = data;
  return block;
}

SharedMemory::SharedMemory() = default;
SharedMemory::~SharedMemory() = default;
SharedMemory::SharedMemory(SharedMemory&& other) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept = default;

bool SharedMemory::IsOwner() const { return FState && FState->holder != nullptr; }
void* SharedMemory::Data() const { return FState ? FState->data : nullptr; }

}  // namespace platform
