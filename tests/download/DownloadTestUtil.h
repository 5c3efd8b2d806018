// Shared by the download engine's tests: an event recorder, the debug log's
// lines, and a release directory served by nginx.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/uVxDownloaderLib.h"
#include "peers/Peers.h"
#include "support/uVxDbg.h"
#include "testlib/Pump.h"
#include "testlib/TestUtil.h"

namespace dltest {

// The squid account of the proxy tests.
inline constexpr const char* ProxyUser = "alice";
inline constexpr const char* ProxyPassword = "s3cret-Pw";

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Thread-safe list of "event:TaskName" entries.
class EventLog {
 public:
  void Add(const std::string& e) {
    std::lock_guard lock(FLock);
    FEvents.push_back(e);
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FEvents.clear();
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FEvents;
};

// Attaches recorders to the six notify events of a downloader or a thread.
template <class T>
void Record(T& obj, EventLog& log) {
  T* o = &obj;
  EventLog* l = &log;
  obj.OnDownloadStartFiles = [l](TObject*) { l->Add("startfiles"); };
  obj.OnDownloadStart = [o, l](TObject*) { l->Add("start:" + o->TaskName()); };
  obj.OnDownloadDone = [o, l](TObject*) { l->Add("done:" + o->TaskName()); };
  obj.OnDownloadFailure = [o, l](TObject*) { l->Add("failure:" + o->TaskName()); };
  obj.OnDownloadCancel = [l](TObject*) { l->Add("cancel"); };
  obj.OnAllFilesDownloadDone = [l](TObject*) { l->Add("alldone"); };
}

// The debug log's lines without their time stamps.
inline std::vector<std::string> LogTexts() {
  std::vector<std::string> out;
  for (const auto& line : DbgLineStore().Lines()) {
    auto p = line.find("] ");
    out.push_back(p == std::string::npos ? line : line.substr(p + 2));
  }
  return out;
}

inline bool LogHas(const std::string& text) {
  for (const auto& l : LogTexts())
    if (l == text) return true;
  return false;
}

inline bool LogMentions(const std::string& part) {
  for (const auto& l : DbgLineStore().Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// How many files of a list the tests' downloads transfer at once: the
// environment variable KIVRA_TEST_TRANSFERS when it holds a number of at
// least 1, else the product's default. ctest runs the tests of list runs
// with 1 as well as with the default.
inline int TransfersAtOnce() {
  const char* v = std::getenv("KIVRA_TEST_TRANSFERS");
  const int n = v ? std::atoi(v) : 0;
  return n >= 1 ? n : DefaultMaxParallelTransfers;
}

// Checks the request targets a list run made, as the server logged them,
// when the run reached `list[last]` (done or failed) and no further: exactly
// list[0..last] in order when the files transfer one at a time; with several
// at once each of those (in any order) and at most the next ones within the
// window's reach, each once.
inline void ExpectRequested(const std::vector<std::string>& requested, const std::vector<std::string>& list,
                            std::size_t last) {
  const std::size_t width = static_cast<std::size_t>(TransfersAtOnce());
  if (width == 1) {
    EXPECT_EQ(requested, std::vector<std::string>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(last) + 1));
    return;
  }
  std::vector<std::string> seen = requested;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << ::testing::PrintToString(requested);
  const auto reach = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), last + width));
  for (const std::string& r : requested) EXPECT_NE(std::find(list.begin(), reach, r), reach) << r;
  for (std::size_t i = 0; i <= last; ++i)
    EXPECT_NE(std::find(requested.begin(), requested.end(), list[i]), requested.end()) << list[i];
}

// The base URL of a tap in front of a server on 127.0.0.1.
inline std::string BaseURLOf(const peers::TcpTap& tap) {
  return "http://127.0.0.1:" + std::to_string(tap.Port()) + "/";
}

// Whether the GET of `path` ("/dir/name") went through `tap`: its transfer
// has reached the server.
inline bool Requested(const peers::TcpTap& tap, const std::string& path) {
  for (const std::string& sent : tap.ClientBytes())
    if (Contains(sent, "GET " + path + " ")) return true;
  return false;
}

// Names in a directory, sorted (temporary files included).
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using testutil::PumpUntil;

// A release directory ("update/" inside www) served by nginx, by https with
// a certificate.
struct Release {
  Release() = default;
  explicit Release(const peers::TlsFiles& tls) : nginx(www.Path(), "", tls) {}

  testutil::TempDir www;
  testutil::TempDir local;  // download target
  peers::NginxServer nginx{www.Path()};

  std::string Base() const { return nginx.BaseURL() + "update/"; }
  void Put(const std::string& rel, const std::string& data) const {
    testutil::WriteFile(www / ("update/" + rel), data);
  }
  std::string LocalDir() const {
    std::string d = local.Path();
    d.pop_back();  // without trailing delimiter
    return d;
  }
  std::string Local(const std::string& rel) const { return testutil::ReadFile(local / rel); }
};

}  // namespace dltest
