#include "download/uVxFileSink.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "download/uVxDownloadError.h"

namespace {

// Buffers handed on to the next file: a buffer taken from the heap and
// given back for each small file would cost the allocator a trim of the heap
// (a system call) each time. One pool for the process, not one per thread:
// the Windows runtime frees a thread's own storage before the destructors of
// its thread_local objects run, so a thread_local pool would be freed twice.
struct TSparePool {
  std::mutex lock;
  std::vector<std::unique_ptr<char[]>> buffers;
};
TSparePool& Spare() {
  static TSparePool pool;
  return pool;
}

// As many as a list run keeps open at once, usually.
constexpr std::size_t MaxSpare = 8;

// Bytes the digest's thread reads at once.
constexpr std::size_t ReadPiece = 1024 * 1024;

}  // namespace

TFileSink::TFileSink(platform::StagedFile& file, bool hashing) : FFile(file), FHashing(hashing) {}

TFileSink::~TFileSink() {
  StopReader(true);
  if (!FBuffer) return;
  TSparePool& spare = Spare();
  const std::lock_guard hold(spare.lock);
  if (spare.buffers.size() < MaxSpare) spare.buffers.push_back(std::move(FBuffer));
}

void TFileSink::HashKept(const char* data, std::size_t size) { FHash.Update(data, size); }

platform::Status TFileSink::Write(const char* data, std::size_t size, bool last) {
  if (FHashing) Hash(data, size);
  platform::Status written = Put(data, size, last);
  if (written && FReadFrom >= 0) Written();
  return written;
}

platform::Status TFileSink::Put(const char* data, std::size_t size, bool last) {
  if (last || size >= LargePiece || FUsed + size >= Capacity) {
    const std::size_t gathered = std::exchange(FUsed, 0);
    return FFile.Write(FBuffer.get(), gathered, data, size);
  }
  if (!FBuffer) {
    {
      TSparePool& spare = Spare();
      const std::lock_guard hold(spare.lock);
      if (!spare.buffers.empty()) {
        FBuffer = std::move(spare.buffers.back());
        spare.buffers.pop_back();
      }
    }
    if (!FBuffer) FBuffer.reset(new char[Capacity]);  // NOLINT: left uninitialised on purpose
  }
  std::memcpy(FBuffer.get() + FUsed, data, size);
  FUsed += size;
  return {};
}

platform::Status TFileSink::Flush() {
  const std::size_t n = std::exchange(FUsed, 0);
  platform::Status written = n > 0 ? FFile.Write(FBuffer.get(), n) : platform::Status();
  if (written && FReadFrom >= 0) Written();
  return written;
}

void TFileSink::Hash(const char* data, std::size_t size) {
  if (FReadFrom >= 0) return;
  if (FHash.Size() + static_cast<std::int64_t>(size) <= InlineDigest) {
    FHash.Update(data, size);
    return;
  }
  // From here on the digest's thread reads the bytes back once written:
  // everything before this piece is hashed, and the file holds exactly that
  // much plus what is gathered.
  FReadFrom = FHash.Size();
  {
    std::lock_guard lock(FLock);
    FWrittenTo = FReadTo = FReadFrom;
    FLast = FCancel = false;
    FReadStatus = {};
  }
  FReader = std::thread([this] { ReadLoop(); });
}

void TFileSink::Written() {
  const std::int64_t size = FFile.Size();
  {
    std::lock_guard lock(FLock);
    FWrittenTo = size;
  }
  FChanged.notify_one();
}

void TFileSink::ReadLoop() {
  std::unique_ptr<char[]> buffer(new char[ReadPiece]);  // NOLINT: left uninitialised on purpose
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [&] { return FCancel || FLast || FWrittenTo > FReadTo; });
    if (FCancel || FWrittenTo <= FReadTo || !FReadStatus) return;
    const std::int64_t from = FReadTo, to = FWrittenTo;
    lock.unlock();
    platform::Status read =
        FFile.ReadRange(from, to, buffer.get(), ReadPiece, [&](const char* p, std::size_t n) { FHash.Update(p, n); });
    lock.lock();
    FReadTo = to;
    FReadStatus = std::move(read);
  }
}

void TFileSink::StopReader(bool cancel) {
  if (!FReader.joinable()) return;
  {
    std::lock_guard lock(FLock);
    FLast = true;
    FCancel = cancel;
  }
  FChanged.notify_one();
  FReader.join();
}

void TFileSink::Clear() {
  FUsed = 0;
  if (!FHashing) return;
  StopReader(true);
  FReadFrom = -1;
  FHash.Reset();
}

std::string TFileSink::HexDigest() {
  if (!FHashing) return {};
  if (FReadFrom >= 0) {
    StopReader(false);
    FReadFrom = -1;
    std::lock_guard lock(FLock);
    if (!FReadStatus) ThrowOsError(FReadStatus.Error());
  }
  return FHash.HexDigest();
}
