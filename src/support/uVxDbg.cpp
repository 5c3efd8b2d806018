#include "support/uVxDbg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/SysUtils.h"
#include "base/Thread.h"
#include "platform/DebugOutput.h"
#include "platform/LocalTime.h"
#include "platform/Processes.h"
#include "platform/Status.h"

namespace {

std::atomic<bool> gDebugMode{false};

TVxDbgLineStore& OwnStore() {
  static TVxDbgLineStore store;
  return store;
}
// Registered stores, latest last; touched on the main thread only.
std::vector<TVxDbgLineStore*> gStores;

std::mutex gLogFileMutex;
std::shared_ptr<TDebugLogFile> gLogFile;

std::shared_ptr<TDebugLogFile> CurrentLogFile() {
  std::lock_guard lock(gLogFileMutex);
  return gLogFile;
}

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

namespace {

// Every exception that escapes a worker thread's run reaches the log.
[[maybe_unused]] const bool gThreadErrorsLogged = [] {
  SetThreadErrorHook([](const std::exception_ptr& error) {
    std::string what = "Unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    DebugLog(Format("线程异常：%s", what.c_str()));
  });
  return true;
}();

}  // namespace

TDebugLogFile::TDebugLogFile(std::string path, std::uint64_t maxBytes) : FPath(std::move(path)), FMaxBytes(maxBytes) {}

void TDebugLogFile::Write(const std::string& text) {
  try {
    const std::string line =
        "[" + (Now ? Now() : LocalStamp()) + "] [" + std::to_string(platform::CurrentProcessId()) + "] " + text + "\n";
    std::lock_guard lock(FMutex);
    const auto now = Clock ? Clock() : std::chrono::steady_clock::now();
    if (!FFile.IsOpen()) {
      if (FFailing && now < FRetryAt) return;
      auto opened = platform::SharedLogFile::Open(FPath);
      if (!opened) return Failed(opened.Error().Message(), now);
      FFile = std::move(opened).Value();
    }
    if (const platform::Status written = FFile.Append(line, FMaxBytes); !written) {
      // Opened again at the retry: a file renamed away or a full disk may
      // be fine by then.
      FFile = {};
      return Failed(written.Message(), now);
    }
    FFailing = false;
  } catch (...) {
    // Logging never fails its caller.
  }
}

void TDebugLogFile::Failed(const std::string& message, std::chrono::steady_clock::time_point now) {
  FFailing = true;
  FRetryAt = now + RetryAfter;
  if (std::exchange(FReported, true)) return;
  const std::string report = "KivraUpdate: the log file cannot be written, lines are missing from it: " + message;
  if (OnFailure) {
    OnFailure(report);
  } else {
    const std::string line = report + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::string DebugLogFilePath() {
  const std::string state = platform::UserStateDir();
  if (state.empty()) return {};
  return state + "/KivraUpdate/KivraUpdate.log";
}

void SetDebugLogFile(const std::string& path) {
  auto file = path.empty() ? nullptr : std::make_shared<TDebugLogFile>(path);
  std::lock_guard lock(gLogFileMutex);
  gLogFile = std::move(file);
}

void StartDebugLogFile() {
  const std::string path = DebugLogFilePath();
  if (path.empty()) {
    std::fputs(
        "KivraUpdate: no state directory (neither XDG_STATE_HOME nor a home directory): the run is not logged to a "
        "file\n",
        stderr);
    return;
  }
  SetDebugLogFile(path);
}

void TVxDbgLineStore::Append(const std::string& text) {
  // A failing append must never reach the thread that logged the line.
  try {
    Push("[" + (Now ? Now() : LocalStamp()) + "] " + text);
    if (OnChange) OnChange();
  } catch (...) {
  }
}

void TVxDbgLineStore::TakeOver(TVxDbgLineStore& from) {
  if (&from == this) return;
  for (std::string& line : from.FLines) Push(std::move(line));
  from.Clear();
  if (OnChange) OnChange();
}

void TVxDbgLineStore::Push(std::string line) {
  if (FLines.size() >= MaxLines) FLines.clear();
  FLines.push_back(std::move(line));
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
  // Blank texts are not logged; looked at in place, since a text may be the
  // whole download list.
  if (std::all_of(text.begin(), text.end(), IsTrimmedChar)) return;
  // Texts may carry what a server sent (a version, a file name): a terminal
  // must not take its control characters as commands.
  if (gDebugMode) platform::OutputDebugString(EscapeControlChars(text));
  // Written here, on the caller's thread: the file takes the line even when
  // the main thread is busy or gone.
  if (const auto file = CurrentLogFile()) file->Write(EscapeControlChars(text));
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

TVxDbgLineStore& DbgLineStore() { return gStores.empty() ? OwnStore() : *gStores.back(); }

TDbgLineStoreRegistration::TDbgLineStoreRegistration(TVxDbgLineStore& store) : FStore(store) {
  gStores.push_back(&FStore);
}

TDbgLineStoreRegistration::~TDbgLineStoreRegistration() {
  // The latest registration of this store, wherever it stands.
  for (auto it = gStores.rbegin(); it != gStores.rend(); ++it) {
    if (*it == &FStore) {
      gStores.erase(std::next(it).base());
      return;
    }
  }
}

void SetMainFormLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(gSinkMutex);
  gMainFormSink = std::move(sink);
}

void ResetDebugLogForTests() {
  gDebugMode = false;
  gStores.clear();
  OwnStore().Clear();
  OwnStore().OnChange = nullptr;
  OwnStore().Now = nullptr;
  SetMainFormLogSink(nullptr);
  SetDebugLogFile("");
}
