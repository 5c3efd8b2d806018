// The debug log: one process-wide log that any thread writes lines to.
//
// Each non-blank text is handed synchronously to the main thread, where the
// line store stamps it "[yyyy-mm-dd hh:mm:ss.zzz] text" and keeps it (cleared
// whole when it holds 10000 lines). In debug mode the untrimmed text is also
// written to the debugger-output channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "platform/LogFile.h"

// Keeps the stamped lines. The log window owns one and shows it; until then
// the service keeps its own.
class TVxDbgLineStore {
 public:
  static constexpr std::size_t MaxLines = 10000;

  // Called on the main thread: clears at MaxLines, then appends the stamped line.
  void Append(const std::string& text);
  void Clear();
  // Appends the lines `from` holds, stamps and all, and empties it: a store
  // that replaces another keeps what was logged before it came.
  void TakeOver(TVxDbgLineStore& from);
  [[nodiscard]] const TStringList& Lines() const { return FLines; }
  // Notified after each change (the window mirrors the store into its memo).
  std::function<void()> OnChange;

  // The time stamp of a line; a seam for tests.
  std::function<std::string()> Now;

 private:
  // Clears at MaxLines, then appends.
  void Push(std::string line);

  TStringList FLines;
};

// A log file that lines are appended to, "[yyyy-mm-dd hh:mm:ss.zzz] [pid] text"
// each, by every process of the program that writes it. Past MaxBytes the
// file becomes "<path>.1" and a new one begins, so the log takes at most about
// twice that. A file that cannot be written never stops the caller: the line
// is dropped, the failure reported once (OnFailure), and the file is tried
// again with the first line that comes RetryAfter or later after a failure.
// Any thread may write.
class TDebugLogFile {
 public:
  static constexpr std::uint64_t MaxBytes = 1 << 20;
  static constexpr std::chrono::seconds RetryAfter{1};

  explicit TDebugLogFile(std::string path, std::uint64_t maxBytes = MaxBytes);
  TDebugLogFile(const TDebugLogFile&) = delete;
  TDebugLogFile& operator=(const TDebugLogFile&) = delete;

  [[nodiscard]] const std::string& Path() const { return FPath; }
  // Appends the stamped `text` and a line break.
  void Write(const std::string& text);

  // Seams for tests, set before the first Write: the clock of the retries,
  // the time stamp of a line, and where the one failure report goes
  // (standard error by default).
  std::function<std::chrono::steady_clock::time_point()> Clock;
  std::function<std::string()> Now;
  std::function<void(const std::string& message)> OnFailure;

 private:
  void Failed(const std::string& message, std::chrono::steady_clock::time_point now);

  std::mutex FMutex;
  const std::string FPath;
  const std::uint64_t FMaxBytes;
  platform::SharedLogFile FFile;
  bool FFailing = false;
  bool FReported = false;
  std::chrono::steady_clock::time_point FRetryAt{};
};

// The program's log file: <the user's state directory>/KivraUpdate/KivraUpdate.log;
// "" when the system has no state directory for the user.
[[nodiscard]] std::string DebugLogFilePath();
// From now on every logged line also goes to the log file at `path` ("" ends
// that). Any thread may log meanwhile.
void SetDebugLogFile(const std::string& path);
// SetDebugLogFile(DebugLogFilePath()): called by the program first thing.
void StartDebugLogFile();

// Decides debug mode from the arguments (argv[1..]): "/debug" or "-debug",
// trimmed of codes 0..32, ignoring letter case. Called first thing in main.
void DecideDebugMode(int argc, const char* const* argv);
[[nodiscard]] bool DebugMode();

// Writes one line to the debug log from any thread; same as LogText(text, true).
void DebugLog(const std::string& text);

// Writes one line (see above). Blank texts are dropped. AlsoToMainForm hands
// the line to the main form's sink too, when one is set.
void LogText(const std::string& text, bool alsoToMainForm);

// The store lines go to: the one of the latest registration still alive,
// else the service's own. Main thread only.
TVxDbgLineStore& DbgLineStore();

// Sends lines to `store` for as long as the registration lives (the log
// window holds one, declared after its store); when it goes, the store in
// force before it is back. Registrations may end in any order: a store is
// never used once its registration has ended. Main thread only.
class TDbgLineStoreRegistration {
 public:
  explicit TDbgLineStoreRegistration(TVxDbgLineStore& store);
  ~TDbgLineStoreRegistration();
  TDbgLineStoreRegistration(const TDbgLineStoreRegistration&) = delete;
  TDbgLineStoreRegistration& operator=(const TDbgLineStoreRegistration&) = delete;

 private:
  TVxDbgLineStore& FStore;
};

// The main form's handler of a line (none by default).
void SetMainFormLogSink(std::function<void(const std::string&)> sink);

// Tests: debug mode off, service store emptied, sinks, registrations and the
// log file removed.
void ResetDebugLogForTests();
