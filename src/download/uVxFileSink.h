// Where a body goes as it arrives: into the staged copy, gathered into large
// writes, and (for a file with a digest to match) into SHA-256. The digest
// of a large file is taken on a core of its own from what was written, so
// that receiving never waits for it. Internal to the download layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Sha256.h"
#include "platform/StagedFile.h"
#include "platform/Status.h"

class TFileSink {
 public:
  // Bytes gathered into one write.
  static constexpr std::size_t Capacity = 256 * 1024;
  // A piece this large is not copied: it costs more to copy than the system
  // call it saves.
  static constexpr std::size_t LargePiece = 64 * 1024;
  // The digest takes the first this many bytes of a file as they arrive, on
  // the receiving thread; past them its own thread reads the rest back as
  // it is written (a small file needs no other thread).
  static constexpr std::int64_t InlineDigest = 1024 * 1024;

  // `hashing`: the content's digest is wanted (HexDigest).
  TFileSink(platform::StagedFile& file, bool hashing);
  ~TFileSink();
  TFileSink(const TFileSink&) = delete;
  TFileSink& operator=(const TFileSink&) = delete;

  // Adds bytes that the copy held already (kept by an earlier run) to the
  // digest; before any Write.
  void HashKept(const char* data, std::size_t size);
  // Appends a piece; `last`: nothing follows, so nothing is gathered.
  [[nodiscard]] platform::Status Write(const char* data, std::size_t size, bool last);
  // Writes out what is gathered.
  [[nodiscard]] platform::Status Flush();
  // Forgets what is gathered and what was hashed: the content starts anew
  // (or is kept elsewhere: nothing reads the copy any more).
  void Clear();
  // The digest of everything written (and kept), once Flush wrote it out;
  // "" without hashing. Throws EVxDownloadError when what was written
  // cannot be read back for it.
  [[nodiscard]] std::string HexDigest();

 private:
  // Gathers or writes a piece, as its size says.
  [[nodiscard]] platform::Status Put(const char* data, std::size_t size, bool last);
  // Takes a piece into the digest: here while the file is small, else by
  // telling the digest's thread how far the file is written.
  void Hash(const char* data, std::size_t size);
  // Tells the digest's thread that the file is written up to its size.
  void Written();
  // Ends the digest's thread: once it has read what was written, or
  // (`cancel`) at once.
  void StopReader(bool cancel);
  void ReadLoop();

  platform::StagedFile& FFile;
  const bool FHashing;
  std::unique_ptr<char[]> FBuffer;
  std::size_t FUsed = 0;
  // The digest's thread reads from here on; -1 while this thread hashes.
  std::int64_t FReadFrom = -1;

  std::mutex FLock;
  std::condition_variable FChanged;
  TSha256 FHash;                 // the digest's thread's while it runs
  std::int64_t FWrittenTo = 0;   // under FLock
  std::int64_t FReadTo = 0;      // under FLock
  bool FLast = false;            // under FLock: nothing more will be written
  bool FCancel = false;          // under FLock: the rest is not wanted
  platform::Status FReadStatus;  // under FLock
  std::thread FReader;
};
