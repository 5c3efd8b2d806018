// Where a body goes as it arrives: into the staged copy, gathered into large
// writes, and (for a file with a digest to match) into SHA-256 on a core of
// its own, so that receiving never waits for the digest. Internal to the
// download layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Sha256.h"
#include "platform/Platform.h"

class TFileSink {
 public:
  // Bytes of one write (and of one piece of the digest's work).
  static constexpr std::size_t Capacity = 256 * 1024;
  // Unhashed: a piece this large is not copied; it costs more to copy than
  // the system call it saves.
  static constexpr std::size_t LargePiece = 64 * 1024;
  // Blocks of one file written and waiting for the digest: how far the
  // digest may lag behind the receiving.
  static constexpr std::size_t MaxBlocks = 8;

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
  // Forgets what is gathered and what was hashed: the content starts anew.
  void Clear();
  // The digest of everything written (and kept), once Flush wrote it out;
  // "" without hashing.
  [[nodiscard]] std::string HexDigest();

 private:
  using TBlock = std::unique_ptr<char[]>;
  // Writes the gathered block and hands it to the digest; `final`: the
  // file's last one.
  [[nodiscard]] platform::Status WriteBlock(bool final);
  // A block to gather into: a free one, else a new one while fewer than
  // MaxBlocks exist, else the next one the digest gives back.
  TBlock TakeBlock();
  // Waits until the digest's thread has hashed every block handed to it.
  void WaitHashed();
  void HashLoop();

  platform::StagedFile& FFile;
  const bool FHashing;
  TBlock FBuffer;
  std::size_t FUsed = 0;
  std::size_t FBlocks = 0;  // blocks made for this file

  std::mutex FLock;
  std::condition_variable FChanged;
  TSha256 FHash;  // the digest's thread's while blocks wait; else this one's
  std::deque<std::pair<TBlock, std::size_t>> FQueue;  // under FLock
  std::vector<TBlock> FFree;                           // under FLock
  bool FBusy = false;                                  // under FLock: a block is being hashed
  bool FQuit = false;                                  // under FLock
  std::thread FHasher;
};
