// The debug log: one process-wide log that any thread writes lines to.
//
// Each non-blank text is handed synchronously to the main thread, where the
// line store stamps it "[yyyy-mm-dd hh:mm:ss.zzz] text" and keeps it (cleared
// whole when it holds 10000 lines). In debug mode the untrimmed text is also
// written to the debugger-output channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"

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

// Tests: debug mode off, service store emptied, sinks and registrations removed.
void ResetDebugLogForTests();
