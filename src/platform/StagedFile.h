// Files written beneath a directory that others may have tampered with, put
// in place only once whole. POSIX walks the path with openat and O_NOFOLLOW;
// Windows would open each directory itself and refuse reparse points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace platform {

// A file written beneath a directory that others may have tampered with, and
// put in place only once it is whole. No symbolic link is followed from the
// base directory's own last component down: a link in place of the base
// directory or of a sub-directory fails the creation, and a link in place of
// the file itself is replaced, never written through (so a file cannot be
// made to land anywhere else). The content goes to a temporary file
// ".<name>.XXXXXX" in the file's own directory; Commit renames it over the
// name, and an owner that goes without committing removes it, so the file
// under the name is either the earlier one or the new one, never a part.
// (The temporary file of a writer that was killed stays behind.)
class StagedFile {
 public:
  // `relativePath` is '/'-separated below `baseDir` and must not reach out of
  // it (no ".." segment, not absolute). The parent of `baseDir` is reached
  // as the system resolves it; `baseDir` and the directories of
  // `relativePath` are created where missing. Errors read
  //   `Cannot create directory "<directory of the file>/": <reason>`, where
  //     a link in the way gives the reason `"<link>" is a symbolic link`;
  //   `Cannot create file "<path>": <reason>` (a directory under the name
  //     gives "Is a directory").
  [[nodiscard]] static Result<StagedFile> CreateBeneath(const std::string& baseDir, const std::string& relativePath);

  // The directories that files beneath one base directory are created in,
  // opened once (as CreateBeneath opens them) and kept open, the latest
  // MaxOpen of them, until this goes: a list of many files in a few
  // directories does not open and close each file's directories again, and a
  // list spread over many directories holds no more descriptors than that.
  class Directories {
   public:
    explicit Directories(std::string baseDir) : FBase(std::move(baseDir)) {}
    ~Directories();
    Directories(const Directories&) = delete;
    Directories& operator=(const Directories&) = delete;
    [[nodiscard]] const std::string& Base() const { return FBase; }
    static constexpr std::size_t MaxOpen = 16;

   private:
    friend class StagedFile;
    std::string FBase;
    // The OS's handles of the directories kept open, with their path
    // relative to the base ("" for the base itself); when full, the next one
    // takes the place of the one opened longest ago (FNext).
    std::vector<std::pair<std::string, intptr_t>> FOpen;
    std::size_t FNext = 0;
  };
  // As CreateBeneath(dirs.Base(), relativePath); the file's directory comes
  // from `dirs` when it was opened there before.
  [[nodiscard]] static Result<StagedFile> CreateBeneath(Directories& dirs, const std::string& relativePath);

  StagedFile() = default;
  // Removes the temporary file unless Commit succeeded.
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Continues a file that an earlier StagedFile kept (Keep) at `keptPath`
  // ('/'-separated, beneath `baseDir`, opened without following a link):
  // the kept bytes are the start of the content and writes append to them.
  // On Commit the kept file becomes the file under the name; an owner that
  // goes without committing removes it. Errors as CreateBeneath's, and
  // `Cannot read "<kept path>": <reason>` when it cannot be opened (of class
  // ErrorClass::NotFound when there is none).
  [[nodiscard]] static Result<StagedFile> ContinueBeneath(const std::string& baseDir, const std::string& relativePath,
                                                          const std::string& keptPath);

  // Where the file goes: baseDir + "/" + relativePath.
  [[nodiscard]] const std::string& Path() const { return FPath; }
  // Where the content is until Commit; it can be read there meanwhile.
  [[nodiscard]] const std::string& TemporaryPath() const { return FTempPath; }
  // Bytes of the content so far (kept and written).
  [[nodiscard]] std::int64_t Size() const { return FSize; }
  // Appends every byte with one system call where it can: callers that get
  // data in small pieces gather them first. Errors read
  // `Cannot write "<path>": <reason>`.
  [[nodiscard]] Status Write(const void* data, std::size_t size);
  // Appends `head` and then `data` with one system call where it can (for a
  // caller that gathered small pieces and meets a large one).
  [[nodiscard]] Status Write(const void* head, std::size_t headSize, const void* data, std::size_t size);
  // Hands the content from its start to `sink` in pieces of at most 1 MiB
  // (for the kept bytes of a continued file). Errors read
  // `Cannot read "<path>": <reason>`.
  [[nodiscard]] Status ReadBack(const std::function<void(const char* data, std::size_t size)>& sink);
  // Hands the content from byte `from` up to byte `to` to `sink`, read into
  // `buffer` (`bufferSize` bytes at a time) without moving where writes go:
  // another thread may read what was written while writes go on. Errors as
  // ReadBack's.
  [[nodiscard]] Status ReadRange(std::int64_t from, std::int64_t to, char* buffer, std::size_t bufferSize,
                                 const std::function<void(const char* data, std::size_t size)>& sink) const;
  // Empties the content: writing starts again from nothing.
  [[nodiscard]] Status Restart();
  // Moves the content to `keptPath` beneath the
  // base directory (replacing what is there; no link followed), where
  // ContinueBeneath takes it up later. The name stays as it was; the object
  // is empty afterwards, also when this fails (the content is then gone).
  [[nodiscard]] Status Keep(const std::string& keptPath);
  // Closes the temporary file and renames it over the name. Errors read `Cannot write "<path>": <reason>`; the
  // temporary file is then removed and whatever was under the name stays.
  [[nodiscard]] Status Commit();

 private:
  void Discard() noexcept;
  [[nodiscard]] static Result<StagedFile> Create(const std::string& baseDir, const std::string& relativePath,
                                                 Directories* dirs);

  std::string FBase;                               // baseDir without trailing '/'
  intptr_t FDir = -1;                              // the OS's handle of the file's directory
  intptr_t FTempDir = -1;                          // the directory of the temporary file when it is not FDir
  intptr_t FHandle = -1;                           // the open temporary file
  std::string FPath, FTempPath, FName, FTempName;  // FTempName "" once committed
  std::int64_t FSize = 0;
  bool FWritten = false;  // content may be there: kept, or a write was tried
};

// Small files beneath a directory, reached without following a symbolic link
// from `baseDir`'s own last component down (as StagedFile does); for data
// that one run leaves for the next. `relativePath` is '/'-separated.
// Reads at most `maxBytes`; errors read `Cannot read "<path>": <reason>`.
[[nodiscard]] Result<std::string> ReadFileBeneath(const std::string& baseDir, const std::string& relativePath,
                                                  std::size_t maxBytes);
// Replaces the file with `data` (temporary file + rename, no flush to the
// disk: losing it in a crash costs only a later re-download), creating
// missing directories. Errors read `Cannot write "<path>": <reason>`.
[[nodiscard]] Status WriteFileBeneath(const std::string& baseDir, const std::string& relativePath,
                                      const std::string& data);
// Removes the file (a link itself, never its target); a missing file or
// directory is success.
[[nodiscard]] Status RemoveFileBeneath(const std::string& baseDir, const std::string& relativePath);

}  // namespace platform
