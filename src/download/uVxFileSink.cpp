#include "download/uVxFileSink.h"

#include <cstring>
#include <utility>

namespace {

// Blocks handed on to the next file of the thread: a buffer taken from the
// heap and given back for each small file would cost the allocator a trim
// of the heap (a system call) each time.
std::vector<std::unique_ptr<char[]>>& Spare() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

// As many as a list run keeps open at once, usually.
constexpr std::size_t MaxSpare = 8;

}  // namespace

TFileSink::TFileSink(platform::StagedFile& file, bool hashing) : FFile(file), FHashing(hashing) {}

TFileSink::~TFileSink() {
  {
    std::lock_guard lock(FLock);
    FQuit = true;
  }
  FChanged.notify_all();
  if (FHasher.joinable()) FHasher.join();
  std::vector<std::unique_ptr<char[]>>& spare = Spare();
  if (FBuffer && spare.size() < MaxSpare) spare.push_back(std::move(FBuffer));
}

void TFileSink::HashKept(const char* data, std::size_t size) { FHash.Update(data, size); }

TFileSink::TBlock TFileSink::TakeBlock() {
  std::unique_lock lock(FLock);
  if (FFree.empty() && FBlocks >= MaxBlocks) FChanged.wait(lock, [&] { return !FFree.empty(); });
  if (!FFree.empty()) {
    TBlock block = std::move(FFree.back());
    FFree.pop_back();
    return block;
  }
  ++FBlocks;
  std::vector<std::unique_ptr<char[]>>& spare = Spare();
  if (spare.empty()) return TBlock(new char[Capacity]);  // NOLINT: left uninitialised on purpose
  TBlock block = std::move(spare.back());
  spare.pop_back();
  return block;
}

platform::Status TFileSink::Write(const char* data, std::size_t size, bool last) {
  if (!FHashing) {
    if (last || size >= LargePiece || FUsed + size >= Capacity) {
      const std::size_t gathered = std::exchange(FUsed, 0);
      return FFile.Write(FBuffer.get(), gathered, data, size);
    }
  }
  while (size > 0) {
    if (!FBuffer) FBuffer = TakeBlock();
    const std::size_t n = std::min(size, Capacity - FUsed);
    std::memcpy(FBuffer.get() + FUsed, data, n);
    FUsed += n;
    data += n;
    size -= n;
    if (FUsed == Capacity)
      if (platform::Status written = WriteBlock(false); !written) return written;
  }
  return last ? Flush() : platform::Status();
}

platform::Status TFileSink::Flush() {
  if (FUsed == 0) return {};
  if (!FHashing) {
    const std::size_t n = std::exchange(FUsed, 0);
    return FFile.Write(FBuffer.get(), n);
  }
  return WriteBlock(true);
}

platform::Status TFileSink::WriteBlock(bool final) {
  const std::size_t n = std::exchange(FUsed, 0);
  platform::Status written = FFile.Write(FBuffer.get(), n);
  if (!written || !FHashing) return written;
  // The last block of a file that needed no other: hashed here (a small
  // file costs no other thread), and gathered into again.
  if (final && !FHasher.joinable()) {
    FHash.Update(FBuffer.get(), n);
    return written;
  }
  {
    std::lock_guard lock(FLock);
    FQueue.emplace_back(std::move(FBuffer), n);
    if (!FHasher.joinable()) FHasher = std::thread([this] { HashLoop(); });
  }
  FChanged.notify_all();
  return written;
}

void TFileSink::HashLoop() {
  std::unique_lock lock(FLock);
  for (;;) {
    FChanged.wait(lock, [&] { return FQuit || !FQueue.empty(); });
    if (FQueue.empty()) return;
    auto [block, size] = std::move(FQueue.front());
    FQueue.pop_front();
    FBusy = true;
    lock.unlock();
    FHash.Update(block.get(), size);
    lock.lock();
    FBusy = false;
    FFree.push_back(std::move(block));
    FChanged.notify_all();
  }
}

void TFileSink::WaitHashed() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] { return FQueue.empty() && !FBusy; });
}

void TFileSink::Clear() {
  FUsed = 0;
  if (!FHashing) return;
  WaitHashed();
  FHash.Reset();
}

std::string TFileSink::HexDigest() {
  if (!FHashing) return {};
  WaitHashed();
  return FHash.HexDigest();
}
