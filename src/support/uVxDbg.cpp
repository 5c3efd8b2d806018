#include "support/uVxDbg.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/SysUtils.h"
#include "base/Thread.h"
#include "platform/Platform.h"

namespace {

std::atomic<bool> gDebugMode{false};

TVxDbgLineStore& OwnStore() {
  static TVxDbgLineStore store;
  return store;
}
std::atomic<TVxDbgLineStore*> gStore{nullptr};

std::mutex gSinkMutex;
std::function<void(const std::string&)> gMainFormSink;

bool IsDebugSwitch(const std::string& arg) {
  const std::string t = Trim(arg);
  return SameText(t, "/debug") || SameText(t, "-debug");
}

// Local time as "yyyy-mm-dd hh:mm:ss.zzz".
std::string LocalStamp() {
  const platform::LocalTime t = platform::LocalTimeNow();
  return Format("%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.millisecond);
}

}  // namespace

void TVxDbgLineStore::Append(const std::string& text) {
  // A failing append must never reach the thread that logged the line.
  try {
    if (FLines.size() >= MaxLines) FLines.clear();
    FLines.push_back("[" + (Now ? Now() : LocalStamp()) + "] " + text);
    if (OnChange) OnChange();
  } catch (...) {
  }
}

void TVxDbgLineStore::Clear() {
  FLines.clear();
  if (OnChange) OnChange();
}

void DecideDebugMode(int argc, const char* const* argv) {
  bool on = false;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && IsDebugSwitch(argv[i])) on = true;
  gDebugMode = on;
}

bool DebugMode() { return gDebugMode; }

void DebugLog(const std::string& text) { LogText(text, true); }

void LogText(const std::string& text, bool alsoToMainForm) {
  if (Trim(text).empty()) return;
  if (gDebugMode) platform::OutputDebugString(text);
  // One hand-off carries both deliveries: the caller waits until the line is
  // stored (and seen by the main form), exactly as with a sent message.
  try {
    Synchronize([&text, alsoToMainForm] {
      DbgLineStore().Append(text);
      if (!alsoToMainForm) return;
      std::function<void(const std::string&)> sink;
      {
        std::lock_guard lock(gSinkMutex);
        sink = gMainFormSink;
      }
      if (sink) {
        try {
          sink(text);
        } catch (...) {
        }
      }
    });
  } catch (...) {
  }
}

TVxDbgLineStore& DbgLineStore() {
  TVxDbgLineStore* store = gStore.load();
  return store ? *store : OwnStore();
}

void SetDbgLineStore(TVxDbgLineStore* store) { gStore = store; }

void SetMainFormLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(gSinkMutex);
  gMainFormSink = std::move(sink);
}

void ResetDebugLogForTests() {
  gDebugMode = false;
  gStore = nullptr;
  OwnStore().Clear();
  OwnStore().OnChange = nullptr;
  OwnStore().Now = nullptr;
  SetMainFormLogSink(nullptr);
}
