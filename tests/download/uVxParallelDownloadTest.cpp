// The same lists fetched one file at a time and four at a time against nginx:
// what the caller sees (events with TaskName, the log, the files put in
// place) must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/Sha256.h"
#include "download/DownloadTestUtil.h"
#include "download/uVxDownloader.h"

using testutil::WriteFile;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

struct Case {
  std::string what;
  V files;
  // Refused by AcceptFile; "" takes every file.
  std::string refuse;
  // Stop from the handler of this event ("startfiles", "start:<task>",
  // "done:<task>"); "" runs to the end.
  std::string stopAt;
  std::string lastEvent;
  // Listed with the right size and a wrong digest; "" checks no file.
  std::string badDigest = {};
};

class SideBySide : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) WriteFile(www / ("r/" + std::string(f)), f);
    WriteFile(www / "r/sub/s.txt", "in sub");
    // Long enough at the slow rate (about 2 s) to be running when stopped,
    // and for the files after it to have arrived meanwhile.
    WriteFile(www / "slow/m.bin", std::string(2 * peers::NginxServer::SlowRate, 'm'));
  }
  void TearDown() override { ResetDebugLogForTests(); }

  // Events (with TaskName), then the log, then the files in the target.
  V Run(const Case& c, int atOnce) {
    ResetDebugLogForTests();
    testutil::TempDir local;
    dltest::EventLog events;
    TVxProxyDownloader d;
    d.SetRemoteURLPath(nginx.BaseURL());
    d.SetLocalDir(local.Path());
    d.FileList() = c.files;
    d.SetMaxParallelTransfers(atOnce);
    for (const std::string& f : c.files)
      d.FileChecks().push_back(f == c.badDigest ? TVxFileCheck{Sha256Hex("other"), "5"} : TVxFileCheck{});
    if (!c.refuse.empty())
      d.SetAcceptFile([&](const std::string& name, const std::string&) -> std::string {
        return name == c.refuse ? "refused " + name : "";
      });
    dltest::Record(d, events);
    for (TNotifyEvent* ev : {&d.OnDownloadStartFiles, &d.OnDownloadStart, &d.OnDownloadDone})
      *ev = [&, inner = *ev](TObject* s) {
        inner(s);
        if (events.Events().back() == c.stopAt) d.Stop();
      };
    d.Start();
    V out = events.Events();
    last = out.empty() ? "" : out.back();
    for (const std::string& l : dltest::LogTexts()) out.push_back("log " + l);
    V files;
    for (const auto& e : fs::recursive_directory_iterator(local.Path()))
      if (e.is_regular_file())
        files.push_back("file " + fs::relative(e.path(), local.Path()).string() + " " + testutil::ReadFile(e.path()));
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
    return out;
  }

  std::string last;  // the last event of the latest run
  testutil::TempDir www;
  peers::NginxServer nginx{www.Path()};
};

TEST_F(SideBySide, CallerSeesTheSameAsOneAtATime) {
  const V good = {"r\\a.txt", "r\\sub\\s.txt", "r\\b.txt", "r\\c.txt", "r\\d.txt", "r\\e.txt"};
  const auto with2 = [](V files, std::size_t at, const std::string& name) {
    files[at] = name;
    return files;
  };
  const auto with = [&](std::size_t at, const std::string& name) { return with2(good, at, name); };
  const V afterSlow = with(1, "slow\\m.bin");
  const Case cases[] = {
      {"all good", good, "", "", "alldone"},
      {"404 first", with(0, "r\\missing.txt"), "", "", "failure:missing.txt"},
      {"404 middle", with(3, "r\\missing.txt"), "", "", "failure:missing.txt"},
      {"404 last", with(5, "r\\missing.txt"), "", "", "failure:missing.txt"},
      {"refused first", good, "r\\a.txt", "", "failure:a.txt"},
      {"refused middle", good, "r\\c.txt", "", "failure:c.txt"},
      {"refused last", good, "r\\e.txt", "", "failure:e.txt"},
      {"invalid name first", with(0, "..\\a.txt"), "", "", "failure:a.txt"},
      {"invalid name middle", with(3, "r\\..\\..\\c.txt"), "", "", "failure:c.txt"},
      {"invalid name last", with(5, "c:e.txt"), "", "", "failure:c:e.txt"},
      {"wrong digest middle", good, "", "", "failure:c.txt", "r\\c.txt"},
      {"wrong digest last", good, "", "", "failure:e.txt", "r\\e.txt"},
      {"stop before the first file", good, "", "startfiles", "failure:a.txt"},
      {"stop during a middle file", with(3, "slow\\m.bin"), "", "start:m.bin", "failure:m.bin"},
      // The file after the slow one arrived in the background before its turn.
      {"stop at a file that already arrived", with(2, "slow\\m.bin"), "", "start:c.txt", "failure:c.txt"},
      // The next file's start would go with this done: it must not come.
      {"stop after a middle file", good, "", "done:b.txt", "cancel"},
      {"stop after the last file", good, "", "done:e.txt", "cancel"},
      // The files after the slow one arrive meanwhile and are put in place
      // and told done together with it.
      {"files that arrived during a slow one", afterSlow, "", "", "alldone"},
      {"wrong digest in a file that arrived early", afterSlow, "", "", "failure:c.txt", "r\\c.txt"},
      {"404 among files that arrived early", with2(afterSlow, 3, "r\\missing.txt"), "", "", "failure:missing.txt"},
      {"stop after a file that arrived early", afterSlow, "", "done:b.txt", "cancel"},
  };
  for (const Case& c : cases) {
    const V one = Run(c, 1);
    EXPECT_EQ(last, c.lastEvent) << c.what << ::testing::PrintToString(one);
    const V four = Run(c, 4);
    EXPECT_EQ(four, one) << c.what;
  }
}

}  // namespace
