/*
 * Checks the update controller from its file list comparison up to whole runs against local
 * servers. The comparison is held against a slow reference search, and decisions are judged from
 * manifests written straight into a temporary application directory. Full runs fetch from an nginx
 * server, some of them through a proxy, while the test thread pumps queued events until an outcome
 * arrives. The fixtures build on one another: the base one holds the directory and the settings,
 * the next adds the server, and two more add signing keys or a slow download. EventLog records
 * what the controller raises, so that tests can compare the order of events as well as the files
 * left in the staging directory.
 */
#include "update/uUpdateImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "base/Signing.h"
#include "base/SysUtils.h"
#include "base/Thread.h"
#include "download/DownloadTestUtil.h"
#include "download/uLocalOptionMng.h"
#include "download/uVxDownloadThd.h"
#include "kivra_config.h"
#include "peers/Peers.h"
#include "platform/Files.h"
#include "testlib/Pump.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "support/uMultipleLanguages.h"
#include "support/uVxDbg.h"
#include "update/uLib.h"
#include "update/uInstall.h"
#include "update/uManifestTrust.h"
#include "update/uUpdateFiles.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// A fresh application directory with the process-wide services reset.
class ControllerTest : public testing::Test {
 protected:
  // The log is reset before its clock is replaced by one that gives a constant, so no line depends
  // on the time of the run. The number of parallel transfers comes from the test helper, which
  // lets the same tests run with one transfer or with several at once.
  void SetUp() override {
    ResetDebugLogForTests();
    ResetMultipleLanguages();
    options.MaxParallelTransfers = dltest::TransfersAtOnce();
    DbgLineStore().Now = [] { return std::string("T"); };
  }
  // GoogleTest calls this before the fixture's members are destroyed, so the process-wide log and
  // language state are reset while the temporary application directory still exists.
  void TearDown() override {
    ResetDebugLogForTests();
    ResetMultipleLanguages();
  }

  // The two manifests that a decision compares. Tests may rewrite either one between calls on the
  // same controller, to see what it reads again and what it keeps.
  void Installed(const std::string& text) { WriteFile(app / "KivraUpdate.ini", text); }
  void Staged(const std::string& text) { WriteFile(app / "~Update/KivraUpdate.ini", text); }

  // Log texts without their time stamps.
  static TStringList LogTexts() {
    TStringList texts;
    // Cuts after the first "] ", which ends the stamp. A later one belongs to the text and stays,
    // as in the message that a page has "neither a [Version] nor a [Files] section".
    for (const std::string& line : DbgLineStore().Lines()) texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
  }
  static bool Logged(const std::string& text) {
    // Compares whole texts, so a message with anything added before or after it does not count.
    // LogMentions is the looser test, for messages that hold a path or a system text.
    const TStringList t = LogTexts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  static bool LogMentions(const std::string& part) {
    for (const std::string& line : LogTexts())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // Language files whose per-file texts show the file name.
  void UseTestLanguage() {
    WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=Test\r\n");
    WriteFile(app / "Languages/Language.ini", "[Test]\r\nName=Test\r\n");
    // The file name replaces %s and %% comes out as one percent sign, so a start event reads "正在下载
    // x.dll (100%)". The %d in the second text has no argument of its own and is expected to come
    // through unchanged, as "x.dll 下载完成 %d".
    WriteFile(app / "Languages/Test.lng",
              "[General]\r\nDownloadingStrFmt=正在下载 %s (100%%)\r\nDownloadDoneStrFmt=%s 下载完成 %d\r\n");
    // Must follow the writes: the reset drops the language state held so far, so that the next
    // text is looked up in the files just written.
    ResetMultipleLanguages();
  }

  testutil::TempAppDir app;
  // The settings in force that the controllers of a test are given.
  TLocalOptionsRec options;
};

// Records the controller's events, in order, as short texts.
struct EventLog {
  std::vector<std::string> events;
  // Empty until a decision is reported, which keeps "no decision was made" apart from "no update
  // is needed".
  std::optional<bool> need;
  // A borrowed pointer. Tests look at its dynamic type only while the controller that raised the
  // event is still alive.
  TObject* failSender = nullptr;
  bool finished = false;  // OnNeedUpdate, OnDownloadDone or OnDownloadFailue came

  // As a quiet run does: the download starts from the OnNeedUpdate handler,
  // while the manifest worker still waits in its last event.
  void DownloadWhenNeeded(TClientUpdate& c) {
    // Replaces the handler that Attach sets, so it has to be called after Attach. It leaves
    // finished alone: a wait on that flag then runs through the decision and ends with the
    // download's own outcome, or with a failure. It therefore suits runs in which a decision, if
    // one comes, calls for an update.
    c.OnNeedUpdate = [this, &c](TObject*, bool n) {
      need = n;
      events.push_back(n ? "NeedUpdate(1)" : "NeedUpdate(0)");
      if (n) c.Update();
    };
  }

  // The handlers hold the address of this log, so it must not be moved or copied elsewhere while
  // the controller can still raise events.
  void Attach(TClientUpdate& c) {
    c.OnCheckingUpdateInfo = [this](TObject*) { events.push_back("CheckingUpdateInfo"); };
    c.OnNeedUpdate = [this](TObject*, bool n) {
      need = n;
      events.push_back(n ? "NeedUpdate(1)" : "NeedUpdate(0)");
      // Nothing here sets the flag back. A test that waits for a second outcome on the same
      // controller has to clear it before it starts the next step, or the wait ends at once.
      finished = true;
    };
    c.OnDownloadOneFileStart = [this](TObject*, const std::string& msg) { events.push_back("Start:" + msg); };
    c.OnDownloadOneFileDone = [this](TObject*, const std::string& msg) { events.push_back("Done:" + msg); };
    c.OnDownloadDone = [this](TObject*) {
      events.push_back("DownloadDone");
      finished = true;
    };
    c.OnDownloadFailue = [this](TObject* s) {
      failSender = s;
      events.push_back("Failue");
      finished = true;
    };
  }
};

using testutil::PumpUntil;

// ---- the file list comparison ------------------------------------------------

// The comparison as first stated: search the installed entries from the last
// to the first, and remove a match so that no later entry can match it.
void ReferenceAnalyse(TStringList installed, const TStringList& staged, TStringList& result) {
  // With installed a.dll|1 and staged a.dll|1 followed by A.dll|1, the first staged entry uses up
  // the installed one without being listed. The second then finds no match and is listed as new,
  // although its version is the same.
  for (const std::string& entry : staged) {
    const TStringList items = SplitItems(entry, '|');
    if (items.size() < 2 || !IsValidRelativePath(items[0])) continue;
    bool found = false;
    // The test reads the index before lowering it, so the loop visits size-1 down to 0 and an
    // empty list is passed over without the unsigned index wrapping into the body. Going backwards
    // makes the later of two equal installed paths count.
    for (std::size_t j = installed.size(); j-- > 0;) {
      const TStringList w = SplitItems(installed[j], '|');
      if (w.size() < 2 || !SameText(w[0], items[0])) continue;
      // A result above zero means that the second argument is the higher version: installed 2
      // against staged 3 lists the file, and 3 against 2 does not. A version that is not a number
      // throws here, before the entry is erased or anything is added for it.
      if (CompareVersion(w[1], items[1]) > 0) result.push_back(items[0]);
      // The match is used up whether or not the file was listed. The loop must end right after the
      // erase, because the index no longer fits the shortened list.
      installed.erase(installed.begin() + static_cast<std::ptrdiff_t>(j));
      found = true;
      break;
    }
    if (!found) result.push_back(items[0]);
  }
}

// The list and the error (if any) of one analysis.
template <class Fn>
std::pair<TStringList, std::string> Outcome(Fn analyse) {
  // The list lives outside the try block so that entries added before an error are returned
  // together with its message. Comparing two outcomes then checks the partial list and the error
  // text, not just whether both sides threw.
  TStringList list;
  try {
    analyse(list);
  } catch (const Exception& e) {
    return {list, e.what()};
  }
  return {list, ""};
}

TEST(AnalyseNeedDownloadFiles, AgreesWithTheQuadraticSearchOnRandomManifests) {
  // A fixed seed makes the same manifests on each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(12345);
  // The pool is small so that paths repeat within a list of at most six entries. It mixes letter
  // cases, quoted items with a doubled quote inside, an empty path and one that climbs out of the
  // directory, which the comparison has to skip.
  const char* paths[] = {"a.dll", "A.DLL", "sub\\b.dll",     "SUB\\B.dll",     "c.exe",    "..\\x.dll",
                         "",      "d",     "\"q\"\"x.dll\"", "\"Q\"\"X.DLL\"", "\"a.dll\""};
  // Mostly two-part versions; a one-part one makes some comparisons fail.
  const char* versions[] = {"1.0", "2.0", "1.1", "0.9", "10.0", "1.0", "2"};
  auto entry = [&] {
    // One entry in ten has no bar and so no version. Such an entry must be passed over on both
    // sides: it is neither listed nor able to match.
    const int shape = static_cast<int>(rng() % 10);
    const std::string p = paths[rng() % std::size(paths)];
    if (shape == 0) return p;  // no '|'
    return p + "|" + versions[rng() % std::size(versions)];
  };
  for (int round = 0; round < 2000; ++round) {
    TStringList installed, staged;
    // The remainder runs from 0 to 6, so empty installed and empty staged lists turn up among the
    // rounds too.
    for (int i = static_cast<int>(rng() % 7); i > 0; --i) installed.push_back(entry());
    for (int i = static_cast<int>(rng() % 7); i > 0; --i) staged.push_back(entry());
    const auto got = Outcome([&](TStringList& l) { TClientUpdate::AnalyseNeedDownloadFiles(installed, staged, l); });
    const auto want = Outcome([&](TStringList& l) { ReferenceAnalyse(installed, staged, l); });
    ASSERT_EQ(got, want) << "round " << round << testing::PrintToString(installed) << testing::PrintToString(staged);
  }
}

// Longer lists, read ahead in blocks: staged lists made from the installed
// one as a publisher's next release would be, mostly in the same order (with
// entries dropped, inserted, swapped and renamed in letter case) over a small
// pool of paths, so that paths repeat.
TEST(AnalyseNeedDownloadFiles, AgreesWithTheQuadraticSearchOnLongListsMostlyInStep) {
  std::mt19937 rng(54321);
  const char* paths[] = {"a.dll",    "sub\\b.dll", "c.exe", "\"q\"\"x.dll\"", "d",
                         "e\\f.txt", "g.bin",      "h",     "..\\x",          "KivraUpdate.ini"};
  const char* versions[] = {"1.0", "2.0", "1.1", "0.9", "1.0", "1.0", "2"};
  const auto pick = [&](const auto& from) { return std::string(from[rng() % std::size(from)]); };
  // An index divisible by three gives a path of its own, such as p6 for 6, and other indexes draw
  // from the small pool. Lists thus hold paths that occur once between paths that occur many
  // times.
  const auto entry = [&](int i) { return (i % 3 ? pick(paths) : "p" + std::to_string(i)) + "|" + pick(versions); };
  for (int round = 0; round < 300; ++round) {
    TStringList installed;
    for (int i = static_cast<int>(rng() % 80); i > 0; --i) installed.push_back(entry(i));
    TStringList staged;
    for (const std::string& e : installed) {
      // Values 0 to 4 each make one kind of change, and the seven values from 5 to 11 copy the
      // entry as it is. More than half of the staged list therefore stays in step with the
      // installed one. Value 1 adds a fresh entry and still copies the installed one after it.
      const int change = static_cast<int>(rng() % 12);
      if (change == 0) continue;  // dropped
      if (change == 1) staged.push_back(entry(static_cast<int>(rng() % 100)));
      std::string copy = e;
      if (change == 2) copy = copy.substr(0, copy.find('|')) + "|" + pick(versions);
      // Versions in the pool are digits and dots, so upper case alters the path alone and the
      // entry must still match its installed one.
      if (change == 3) std::transform(copy.begin(), copy.end(), copy.begin(), ::toupper);
      staged.push_back(copy);
      // Exchanges the entry just added with the one before it, which puts two neighbours out of
      // step without changing what the list contains.
      if (change == 4 && staged.size() > 1) std::swap(staged[staged.size() - 1], staged[staged.size() - 2]);
    }
    const auto got = Outcome([&](TStringList& l) { TClientUpdate::AnalyseNeedDownloadFiles(installed, staged, l); });
    const auto want = Outcome([&](TStringList& l) {
      TStringList kept;
      // The name is compared without regard to case because the change to capitals above can also
      // hit KivraUpdate.ini. Entries that leave the directory need no such filter, as the
      // reference skips them itself.
      for (const std::string& e : staged)  // the reference knows nothing of reserved paths
        if (!SameText(e.substr(0, e.find('|')), "KivraUpdate.ini")) kept.push_back(e);
      ReferenceAnalyse(installed, kept, l);
    });
    ASSERT_EQ(got, want) << "round " << round << testing::PrintToString(installed) << testing::PrintToString(staged);
  }
}

TEST(AnalyseNeedDownloadFiles, AppendsToTheListAndStopsAtAVersionThatDoesNotCompare) {
  // The list starts with an entry to show that results are appended. "new" has no installed match
  // and a rises from 1 to 2, so both are added. The x of b does not compare and throws, which
  // leaves c unread and the three earlier entries in place.
  TStringList list = {"kept"};
  EXPECT_THROW(TClientUpdate::AnalyseNeedDownloadFiles({"a|1", "b|1"}, {"new|1", "a|2", "b|x", "c|1"}, list),
               EConvertError);
  EXPECT_EQ(list, (TStringList{"kept", "new", "a"}));
}

// Each listed path brings its staged entry's third and fourth items, quoted
// ones too, at the same position.
TEST(AnalyseNeedDownloadFiles, ChecksStayBesideTheirPaths) {
  // The quoted entry matches its installed one in spite of the letter case and rises from 1 to 2;
  // its digest item "b""b" comes out as b"b and its size as 7 without blanks. b.dll has an equal
  // version and ..\x an invalid path, so neither leaves a check behind. c.dll has no third or
  // fourth item and gets an empty pair, which keeps the positions equal.
  TStringList list;
  std::vector<TVxFileCheck> checks;
  TClientUpdate::AnalyseNeedDownloadFiles(
      {"\"my \"\"x\"\".dll\"|1", "b.dll|1", "c.dll|1"},
      {"new.dll|1|aa|3", "\"MY \"\"X\"\".DLL\"|2|\"b\"\"b\"| 7 ", "b.dll|1|cc|9", "c.dll|2", "..\\x|1|dd|1"}, list,
      &checks);
  EXPECT_EQ(list, (TStringList{"new.dll", "MY \"X\".DLL", "c.dll"}));
  EXPECT_EQ(checks, (std::vector<TVxFileCheck>{{"aa", "3"}, {"b\"b", "7"}, {"", ""}}));
}

// ---- the decision ---------------------------------------------------------------

struct DecisionCase {
  const char* name;
  std::optional<std::string> installed;  // installed manifest; nullopt: none
  std::string staged;
  // A manual check goes past a version the user declined, while one that is not manual ends there
  // with no update needed.
  bool manual = false;
  std::optional<std::string> options;  // Options.ini; nullopt: none
  std::optional<bool> need;            // OnNeedUpdate's Need; nullopt: not raised
  TStringList list;                    // the download list afterwards
  bool listWritten = false;            // Kivranuf.tmp written with `list`
  // Compared as a whole text. An empty value means that the row makes no demand on the log.
  std::string logged;                  // one log text that must be there
  // Failure() after a failed decision, and whose manifest it names.
  TFailureKind failure = TFailureKind::None;
  const char* faulty = "staged";  // or "installed"
  const char* detail = "";        // a part of the failure's detail
};

const DecisionCase kDecisionCases[] = {
    {"equal versions",
     "[Version]\r\nVer=1.0.0.1\r\n[Files]\r\nF1=a|1\r\n",
     "[Version]\r\nVer=1.0.0.1\r\n[Files]\r\nF1=a|2\r\n",
     true,
     std::nullopt,
     false,
     {},
     false,
     "不需要升级！"},
    {"lower new version",
     "[Version]\r\nVer=1.0.0.2\r\n",
     "[Version]\r\nVer=1.0.0.1\r\n[Files]\r\nF1=a|2\r\n",
     false,
     std::nullopt,
     false,
     {},
     false,
     "远程服务器软件版本： 1.0.0.1  本地软件版本：1.0.0.2"},
    {"same, higher, lower and new files",
     "[Version]\r\nVer=1.0.0.1\r\n[Files]\r\nF1=a.dll|1\r\nF2=b.dll|2\r\nF3=c.dll|3\r\nF4=gone.dll|1\r\n",
     "[Version]\r\nVer=1.0.0.2\r\n[Files]\r\nF1=a.dll|1\r\nF2=b.dll|3\r\nF3=c.dll|2\r\nF4=sub\\d.dll|1\r\n",
     false,
     std::nullopt,
     true,
     {"b.dll", "sub\\d.dll"},
     true,
     "需要更新的文件：b.dll\r\nsub\\d.dll\r\n"},
    {"declined version, trimmed on both sides",
     "[Version]\r\nVer=1.0.0.1\r\n",
     "[Version]\r\nVer=\" 1.0.0.2\"\r\n[Files]\r\nF1=a|1\r\n",
     false,
     "[Kivra]\r\nNoWarningVersion=\"1.0.0.2 \"\r\n",
     false,
     {},
     false,
     "1.0.0.2  用户取消了升级到此版本！"},
    {"declined version in a manual check",
     "[Version]\r\nVer=1.0.0.1\r\n",
     "[Version]\r\nVer=1.0.0.2\r\n[Files]\r\nF1=a|1\r\n",
     true,
     "[Kivra]\r\nNoWarningVersion=1.0.0.2\r\n",
     true,
     {"a"},
     true,
     "版本号有变化，需要升级！"},
    {"declined version in another letter case, then refused as no dotted numbers",
     "[Version]\r\nVer=1.0.0.1\r\n",
     "[Version]\r\nVer=1.0.0.0XB\r\n[Files]\r\nF1=a|1\r\n",
     false,
     "[Kivra]\r\nNoWarningVersion=1.0.0.0xB\r\n",
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::BadVersion},
    {"declined version that is no dotted numbers",
     "[Version]\r\nVer=1.0.0.1\r\n",
     "[Version]\r\nVer=1.0.0.0XB\r\n[Files]\r\nF1=a|1\r\n",
     false,
     "[Kivra]\r\nNoWarningVersion=1.0.0.0XB\r\n",
     false,
     {},
     false,
     "1.0.0.0XB 用户取消了升级到此版本！"},
    {"empty new version, not manual",
     "[Version]\r\nVer=1.0.0.1\r\n",
     "[Version]\r\nVer=\r\n[Files]\r\nF1=a|1\r\n",
     false,
     std::nullopt,
     false,
     {},
     false,
     " 用户取消了升级到此版本！"},
    {"empty new version, manual",
     "[Version]\r\nVer=1.0.0.1\r\n",
     "[Version]\r\nVer=\r\n[Files]\r\nF1=a|1\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::BadVersion},
    {"no installed manifest",
     std::nullopt,
     "[Files]\r\nF1=a|1\r\nF2=b\\c|1\r\nF3=..\\evil|1\r\nF4=nover\r\n",
     true,
     std::nullopt,
     true,
     {"a", "b\\c"},
     true,
     "远程服务器软件版本： 1.0.0.0  本地软件版本：0.0.0.0"},
    {"paths differing only in case",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=Plugins\\A.DLL|1\r\nF2=B.dll|1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=plugins\\a.dll|1\r\nF2=b.DLL|2\r\n",
     true,
     std::nullopt,
     true,
     {"b.DLL"},
     true,
     ""},
    {"path twice in the staged manifest",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a.dll|1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.dll|1\r\nF2=A.dll|1\r\n",
     true,
     std::nullopt,
     true,
     {"A.dll"},
     true,
     ""},
    {"path twice in the installed manifest: the later counts",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a.dll|5\r\nF2=a.dll|1\r\nF3=b.dll|1\r\nF4=b.dll|5\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.dll|2\r\nF2=b.dll|2\r\n",
     true,
     std::nullopt,
     true,
     {"a.dll"},
     true,
     ""},
    {"installed entry without a bar",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a.dll\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.dll|1\r\n",
     true,
     std::nullopt,
     true,
     {"a.dll"},
     true,
     ""},
    {"version rose, no file changed",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a.dll|1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.dll|1\r\n",
     true,
     std::nullopt,
     true,
     {},
     true,
     "需要更新的文件："},
    {"installed manifest without [Files]",
     "[Version]\r\nVer=1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a|1\r\nF2=b|0\r\n",
     false,
     std::nullopt,
     true,
     {"a", "b"},
     true,
     ""},
    {"new version that is no dotted numbers",
     "[Version]\r\nVer=1.0\r\n",
     "[Version]\r\nVer=1.x\r\n[Files]\r\nF1=a|1\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::BadVersion},
    {"installed version that does not compare",
     "[Version]\r\nVer=1.x\r\n",
     "[Version]\r\nVer=1.1\r\n[Files]\r\nF1=a|1\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "'x' is not a valid integer value",
     TFailureKind::BadVersion,
     "installed"},
    // A release that can never install is refused as a whole, naming the entry.
    {"a release listing a reserved name is refused",
     "[Version]\r\nVer=1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a|1\r\nF2=sub\\Options.ini|1\r\nF3=~update\\x.dll|1\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::BadEntry},
    {"staged file with neither [Version] nor [Files]",
     "[Version]\r\nVer=1\r\n",
     "<html><body>Please log in</body></html>\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::NotManifest},
    {"staged file version that is no dotted numbers",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a|1\r\nF2=b|1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a|2\r\nF2=b|one\r\nF3=c|1\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::BadVersion,
     "staged",
     "[Files] F2=b|one on line 5:"},
    {"installed file version that does not compare",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a|1\r\nF2=b|one\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a|2\r\nF2=b|1\r\nF3=c|1\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {"a"},
     false,
     "",
     TFailureKind::BadVersion,
     "installed"},
    // The staged manifest is read once, its entries compared as they come:
    // when [Files] comes before [Version], they are compared in case, and the
    // version found later decides what counts.
    {"[Files] before a higher [Version]",
     "[Version]\r\nVer=1\r\n[Files]\r\nF1=a|1\r\nF2=b|1\r\n",
     "[Files]\r\nF1=a|2\r\nF2=b|1\r\n[Version]\r\nVer=2\r\n",
     true,
     std::nullopt,
     true,
     {"a"},
     true,
     ""},
    {"[Files] before a [Version] that is no higher",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a|1\r\n",
     "[Files]\r\nF1=a|2\r\n[Version]\r\nVer=2\r\n",
     true,
     std::nullopt,
     false,
     {},
     false,
     "不需要升级！"},
    {"[Files] before [Version], with a file version that is no dotted numbers",
     "[Version]\r\nVer=1\r\n",
     "[Files]\r\nF1=a|2\r\nF2=b|one\r\n[Version]\r\nVer=2\r\n",
     true,
     std::nullopt,
     std::nullopt,
     {},
     false,
     "",
     TFailureKind::BadVersion,
     "staged",
     "[Files] F2=b|one on line 3:"},
    // Entries count by their key's number, whatever the order of the lines.
    {"keys out of order, duplicated, and numbered above the count",
     "[Version]\r\nVer=1\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF3=c|1\r\nF1=a|1\r\nF9=z|1\r\nF2=b|1\r\nf1=dup|1\r\n[Files]\r\nF6=y|1\r\n",
     true,
     std::nullopt,
     true,
     {"a", "b", "c"},
     true,
     ""},
    {"installed keys out of order: the later number counts",
     "[Version]\r\nVer=1\r\n[Files]\r\nF2=a|1\r\nF1=a|5\r\n",
     "[Version]\r\nVer=2\r\n[Files]\r\nF1=a|2\r\n",
     true,
     std::nullopt,
     true,
     {"a"},
     true,
     ""},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// ControllerTest already derives from testing::Test, so the parameter comes from the bare
// interface. TestWithParam would bring in a second testing::Test base.
class DecisionTest : public ControllerTest, public testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, DecidesAsTheManifestsSay) {
  const DecisionCase& c = GetParam();
  if (c.installed) Installed(*c.installed);
  Staged(c.staged);
  if (c.options) WriteFile(app / "Options.ini", *c.options);

  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.SetManual(c.manual);
  ctl.JudgeNeedUpdate();

  // A row without an expected Need is one that must fail, so this one flag selects both the
  // expected event and the checks on the failure.
  const bool failed = !c.need.has_value();
  EXPECT_EQ(ev.need, c.need);
  // Asserted rather than expected because the next line reads the first element. It also shows
  // that a failed decision does not report a Need as well.
  ASSERT_EQ(ev.events.size(), 1u) << "exactly one outcome";
  EXPECT_EQ(ev.events[0], failed ? "Failue" : (*c.need ? "NeedUpdate(1)" : "NeedUpdate(0)"));
  EXPECT_EQ(ctl.Failure().Kind, c.failure) << FailureLogText(ctl.Failure());
  if (failed) {
    EXPECT_NE(dynamic_cast<TVxDownloadThd*>(ev.failSender), nullptr) << "the manifest worker reports it";
    // The subject names the manifest at fault. A bad installed version must not be blamed on the
    // staged file, nor the other way round.
    EXPECT_EQ(ctl.Failure().Subject,
              app / (std::string(c.faulty) == "installed" ? "KivraUpdate.ini" : "~Update/KivraUpdate.ini"));
    // Searching for an empty string succeeds at position 0, so rows that give no detail pass here.
    EXPECT_NE(ctl.Failure().Detail.find(c.detail), std::string::npos) << ctl.Failure().Detail;
  }
  // A failed decision may leave part of a list. When the installed version of b does not compare,
  // a has already been added and stays, and the check below then makes sure that this partial list
  // was not written to disk.
  EXPECT_EQ(ctl.NeedDownloadFiles(), c.list);
  if (c.listWritten) {
    EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), StringsText(c.list));
  } else {
    EXPECT_FALSE(platform::FileExists(app / "~Update/Kivranuf.tmp"));
  }
  EXPECT_EQ(LogTexts().front(), "开始判断是否需要升级");
  if (!c.logged.empty()) {
    EXPECT_TRUE(Logged(c.logged)) << testing::PrintToString(LogTexts());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecisionTest, testing::ValuesIn(kDecisionCases),
                         [](const testing::TestParamInfo<DecisionCase>& info) {
                           // Characters other than letters and digits turn into underscores:
                           // "[Files] before a higher [Version]" becomes
                           // "_Files__before_a_higher__Version_". A new row needs a name that is
                           // still unique after this.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Entries are read ahead of their turn; a refused path is logged only when
// its turn comes, and not at all after a version that does not compare.
TEST_F(ControllerTest, RefusedPathsAreLoggedInTurnUpToAVersionThatDoesNotCompare) {
  TStringList staged;
  for (int i = 0; i < 20; ++i) staged.push_back("f" + std::to_string(i) + "|1");
  // The insertions are made from front to back, so each position already allows for the ones
  // before it. Of the 19 entries ahead of a|x, two are reserved names, which leaves the 17 listed
  // ones, f0 to f16. Options.ini and Kivranuf.tmp come after the version that throws, so no log
  // line may mention them, even if they were read ahead.
  staged.insert(staged.begin() + 3, "Apps.ini|1");
  staged.insert(staged.begin() + 18, "KivraUpdate.ini|1");
  staged.insert(staged.begin() + 19, "a|x");
  staged.insert(staged.begin() + 20, "Options.ini|1");
  staged.push_back("Kivranuf.tmp|1");
  TStringList list;
  EXPECT_THROW(TClientUpdate::AnalyseNeedDownloadFiles({"a|1"}, staged, list), EConvertError);
  EXPECT_EQ(list.size(), 17u);
  EXPECT_EQ(LogTexts(), (TStringList{"拒绝下载保留文件：Apps.ini", "拒绝下载保留文件：KivraUpdate.ini"}));
}

TEST_F(ControllerTest, DecisionLogsEveryStepOfAnUpdate) {
  Installed("[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a|1\r\n");
  Staged("[Version]\r\nVer=1.1\r\n[Files]\r\nF1=a|2\r\nF2=b|1\r\n");
  TClientUpdate ctl(options);
  ctl.JudgeNeedUpdate();
  // The whole log is compared, so a line that is added, dropped or moved in the decision shows up
  // here. File names in the last text each end with CRLF, the last one included.
  EXPECT_EQ(LogTexts(),
            (TStringList{"开始判断是否需要升级", "远程服务器软件版本： 1.1  本地软件版本：1.0",
                         "版本号有变化，需要升级！", "分析需要更新的文件列表...", "需要更新的文件：a\r\nb\r\n"}));
}

TEST_F(ControllerTest, DecisionThatCannotWriteTheListReportsAFailure) {
  Installed("[Version]\r\nVer=1\r\n");
  Staged("[Version]\r\nVer=2\r\n[Files]\r\nF1=a|1\r\n");
  WriteFile(app / "~Update/Kivranuf.tmp/inside", "x");  // a directory where the file belongs
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.JudgeNeedUpdate();
  EXPECT_EQ(ev.events, (std::vector<std::string>{"Failue"}));
  // The comparison had finished before the write failed, so the list in memory is complete even
  // though the outcome is a failure.
  EXPECT_EQ(ctl.NeedDownloadFiles(), (TStringList{"a"}));
  EXPECT_TRUE(LogMentions(app / "~Update/Kivranuf.tmp")) << "the error's message names the file";
  EXPECT_EQ(ctl.Failure().Kind, TFailureKind::WriteFailed) << FailureLogText(ctl.Failure());
  EXPECT_EQ(ctl.Failure().Subject, app / "~Update/Kivranuf.tmp");
  // The system's error number travels with the failure. EISDIR shows that the cause was the
  // directory standing in the file's place.
  EXPECT_EQ(ctl.Failure().Code, EISDIR);
}

TEST_F(ControllerTest, ManifestsAreReadUpToTheCapOfTheSettings) {
  // Sparse files past the 64 MiB limit of settings files: a release of a
  // million files has a manifest about twice that size.
  Installed("[Version]\r\nVer=1\r\n");
  Staged("[Version]\r\nVer=2\r\n[Files]\r\nF1=a|1\r\n");
  // Growing the file this way appends zero bytes, which read as neither a section nor a key, so
  // the decision still finds one file entry.
  std::filesystem::resize_file(app / "~Update/KivraUpdate.ini", 65u << 20);
  {
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    ctl.JudgeNeedUpdate();
    EXPECT_EQ(ev.events, (std::vector<std::string>{"NeedUpdate(1)"})) << testing::PrintToString(LogTexts());
    // The entry before the long run of zeros is listed alone, which shows that the padding neither
    // added an entry nor raised the count of keys.
    EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), "a\r\n");
    EXPECT_EQ(ctl.BeforeUpdateRunFileName(), "");
  }

  // Past the cap set in Options.ini the manifest is never used in part:
  // read in part it would yield a cut file list.
  std::filesystem::remove(app / "~Update/Kivranuf.tmp");
  // The cap is now 1 MiB while the staged manifest is still 65 MiB. The list of the first decision
  // was removed above, so its absence further down proves that this second decision wrote none.
  WriteFile(app / "Options.ini", "[Kivra]\r\nMaxManifestBytes=1048576\r\n");
  {
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    ctl.JudgeNeedUpdate();
    EXPECT_EQ(ev.events, (std::vector<std::string>{"Failue"}));
    EXPECT_TRUE(ctl.NeedDownloadFiles().empty());
    EXPECT_TRUE(LogMentions("Cannot read \"" + (app / "~Update/KivraUpdate.ini") + "\": the file is larger than 1 MiB"))
        << testing::PrintToString(LogTexts());
    EXPECT_FALSE(platform::FileExists(app / "~Update/Kivranuf.tmp"));
    EXPECT_EQ(ctl.Failure().Kind, TFailureKind::ReadFailed);
    EXPECT_EQ(ctl.Failure().Subject, app / "~Update/KivraUpdate.ini");
    // The names of the run programs come from no part of it, and nothing throws.
    EXPECT_EQ(ctl.BeforeUpdateRunFileName(), "");
    // Apply mode refuses it before any reader meets it.
    const TFailure staged = CheckStagedManifestTrust();
    EXPECT_EQ(staged.Kind, TFailureKind::ReadFailed);
    EXPECT_EQ(staged.Subject, app / "~Update/KivraUpdate.ini");
  }

  // The installed manifest is read before anything is fetched.
  std::filesystem::resize_file(app / "KivraUpdate.ini", 2u << 20);
  // The installed manifest now has 2 MiB, twice the cap in Options.ini. No server is needed,
  // because the check stops at this file.
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  // The failure is raised inside the call, so both events are there without pumping.
  ctl.CheckingUpdateInfo();
  EXPECT_EQ(ev.events, (std::vector<std::string>{"CheckingUpdateInfo", "Failue"}));
  EXPECT_TRUE(LogMentions("Cannot read \"" + (app / "KivraUpdate.ini")));
  EXPECT_TRUE(Logged("升级失败"));
  EXPECT_EQ(ctl.Failure().Kind, TFailureKind::ReadFailed);
  EXPECT_EQ(ctl.Failure().Subject, app / "KivraUpdate.ini");
}

TEST_F(ControllerTest, DescriptionAndRunNamesComeFromADecisionOrTheStagedManifest) {
  Installed("[Version]\r\nVer=1\r\n");
  Staged(
      "[Version]\r\nVer=2\r\n[Run]\r\nBeforeUpdate=before.sh\r\nAfterUpdate=after.sh\r\n"
      "[Description]\r\nStr=\"Fixed a bug\"|Faster start|\r\n");
  TClientUpdate ctl(options);
  // Without a decision (apply mode) the names are read from the staged manifest.
  EXPECT_EQ(ctl.BeforeUpdateRunFileName(), "before.sh");
  ctl.JudgeNeedUpdate();
  // A quoted item keeps its blanks, while an unquoted one is split at the blank as well as at the
  // bar: "Faster start" gives two items. The bar at the end adds an empty fourth one.
  EXPECT_EQ(ctl.UpdateDescription(), (TStringList{"Fixed a bug", "Faster", "start", ""}));
  // The decision's names stay when the staged manifest changes later ...
  Staged("[Version]\r\nVer=2\r\n[Run]\r\nBeforeUpdate=other.sh\r\n");
  EXPECT_EQ(ctl.BeforeUpdateRunFileName(), "before.sh");
  EXPECT_EQ(ctl.AfterUpdateRunFileName(), "after.sh");
  // ... and a decision that finds no update keeps them and the description.
  Installed("[Version]\r\nVer=3\r\n");
  // Installed version 3 is above staged version 2, so nothing is needed and the earlier names stay
  // in force. The staged file no longer has an AfterUpdate key at all, so "after.sh" can only come
  // from the first decision.
  ctl.JudgeNeedUpdate();
  EXPECT_EQ(ctl.AfterUpdateRunFileName(), "after.sh");
  EXPECT_EQ(ctl.UpdateDescription().size(), 4u);

  // A controller that has made no decision reads the staged manifest as it is now, and a missing
  // key gives an empty name.
  TClientUpdate fresh(options);
  EXPECT_EQ(fresh.BeforeUpdateRunFileName(), "other.sh");
  EXPECT_EQ(fresh.AfterUpdateRunFileName(), "");
  EXPECT_FALSE(fresh.UpdateSuccess());
  EXPECT_FALSE(fresh.Manual());
}

TEST_F(ControllerTest, RemoteBaseURLDependsOnTheInstalledManifestAndTheProxyKind) {
  TClientUpdate ctl(options);
  for (int kind = 0; kind < 4; ++kind)
    EXPECT_EQ(ctl.GetHttpRemotePath(static_cast<TVxProxyType>(kind)), kivra_config::DefaultUpdateURL);

  // A manifest without a [RemoteServer] section changes the result for SOCKS 4 alone. The same
  // controller sees each new manifest, so the address is worked out per call and not kept from the
  // first one.
  Installed("[Version]\r\nVer=1\r\n");
  EXPECT_EQ(ctl.GetHttpRemotePath(ptSocket4), kivra_config::FallbackUpdateURL);
  EXPECT_EQ(ctl.GetHttpRemotePath(ptHttp), kivra_config::DefaultUpdateURL);

  // With both addresses present, SOCKS 4 takes the one by IP number and the other kinds take the
  // named one. The cast value 7 matches no enumerator and has to fall in with the latter.
  Installed("[RemoteServer]\r\nRemoteURLPath=http://host.test/u/\r\nRemoteIPPath=http://127.0.0.9/u/\r\n");
  EXPECT_EQ(ctl.GetHttpRemotePath(ptSocket4), "http://127.0.0.9/u/");
  for (TVxProxyType kind : {ptDirect, ptHttp, ptSocket5, static_cast<TVxProxyType>(7)})
    EXPECT_EQ(ctl.GetHttpRemotePath(kind), "http://host.test/u/");
}

// Update with an empty list fetches nothing, so the job's log lines can be
// checked without a server.
TEST_F(ControllerTest, JobLogShowsTheProxyButNeverItsPassword) {
  // The password is shown as *** when there is one and as nothing when it is empty. The last row
  // puts %s%n in the host name, which must be logged as it stands and not be taken for a format,
  // and its unknown proxy kind is logged by number.
  struct Case {
    TProxyData proxy;
    std::string line;
  } cases[] = {
      {{"127.0.0.1", "alice", "s3cret", 3128, ptHttp, true},
       "代理服务器信息：Host:127.0.0.1\tPort:3128\tUserName:alice\tPwd:***\tType:ptHttp"},
      {{"proxy.test", "bob", "", 65535, ptSocket5, false},
       "代理服务器信息：Host:proxy.test\tPort:65535\tUserName:bob\tPwd:\tType:ptSocket5"},
      {{"", "", "", 0, ptDirect, false}, "代理服务器信息：Host:\tPort:0\tUserName:\tPwd:\tType:ptDirect"},
      {{"%s%n", "", "pw", 1, static_cast<TVxProxyType>(7), false},
       "代理服务器信息：Host:%s%n\tPort:1\tUserName:\tPwd:***\tType:7"},
  };
  for (const Case& c : cases) {
    ResetDebugLogForTests();
    // The log was reset at the top of the loop, so the constant clock is set again just as in
    // SetUp.
    DbgLineStore().Now = [] { return std::string("T"); };
    TClientUpdate ctl(options);
    // Read when the job starts, not when the controller is made.
    options.ProxyData = c.proxy;
    EventLog ev;
    ev.Attach(ctl);
    // The controller was made before options.ProxyData changed and still reports the new value. It
    // refers to the caller's settings, so these must outlive it.
    EXPECT_EQ(ctl.GetProxyData(), c.proxy);
    ctl.Update();
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
    EXPECT_EQ(ev.events, (std::vector<std::string>{"DownloadDone"}));
    const TStringList log = LogTexts();
    // Guards the iterator arithmetic below, which takes the first three lines.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(TStringList(log.begin(), log.begin() + 3),
              (TStringList{"远程URL路径：" + std::string(kivra_config::DefaultUpdateURL), c.line,
                           "开始下载升级所需要的文件..."}));
    EXPECT_EQ(log.back(), "全部升级文件下载完成！");
    EXPECT_FALSE(LogMentions("s3cret"));
  }
}

// ---- against a real server ---------------------------------------------------------

class FullRunTest : public ControllerTest {
 protected:
  void Publish(const std::string& dir, const std::string& manifest) {
    // The directory is joined to the file name as it stands, so it must be empty or end with a
    // slash.
    WriteFile(www / (dir + "KivraUpdate.ini"), manifest);
  }
  std::string BaseURL(const std::string& dir) const { return nginx->BaseURL() + dir; }
  void InstallPointingAt(const std::string& dir, const std::string& rest) {
    // Each address other than the one under test points at port 9, where the tests start no
    // server, so a run that chose the wrong one would fail. The remaining text follows the
    // [RemoteServer] keys directly and therefore has to open with a section of its own.
    Installed("[RemoteServer]\r\nRemoteURLPath=" + BaseURL(dir) + "\r\nRemoteIPPath=http://127.0.0.1:9/\r\n" + rest);
  }

  testutil::TempDir www;
  // Declared after the directory it serves, so the server is destroyed first. It is held by
  // pointer so that a test can put another server in its place.
  std::unique_ptr<peers::NginxServer> nginx = std::make_unique<peers::NginxServer>(www.Path());
};

TEST_F(FullRunTest, CheckThenDownloadRaisesTheEventsInOrderAndStagesTheRelease) {
  UseTestLanguage();
  const std::string manifest =
      "[Version]\r\nVer=2.0.0.0\r\n[Files]\r\nF1=Dorvane.exe|2.0.0.0\r\nF2=plugins\\x.dll|1.1\r\nF3=same.txt|1\r\n"
      "[Description]\r\nStr=one|two\r\n[Run]\r\nAfterUpdate=after.sh\r\n";
  Publish("update/", manifest);
  WriteFile(www / "update/Dorvane.exe", "new host");
  WriteFile(www / "update/plugins/x.dll", std::string(100000, 'x'));
  InstallPointingAt("update/", "[Version]\r\nVer=1.0.0.0\r\n[Files]\r\nF1=Dorvane.exe|1.0.0.0\r\nF2=same.txt|1\r\n");
  // The settings in force reach the job (here a direct connection).
  options.ProxyData = {"", "", "", 8080, ptDirect, false};

  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  // Set after Attach so that its handler is the one in force. The wait below then covers the check
  // and the download in one go.
  ev.DownloadWhenNeeded(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; })) << testing::PrintToString(ev.events);

  // Events name a file without its directory, as x.dll, while the saved list keeps the manifest's
  // backslash path and the request uses slashes.
  EXPECT_EQ(ev.events,
            (std::vector<std::string>{"CheckingUpdateInfo", "Start:正在下载 KivraUpdate.ini (100%)",
                                      "Done:KivraUpdate.ini 下载完成 %d", "NeedUpdate(1)",
                                      "Start:正在下载 Dorvane.exe (100%)", "Done:Dorvane.exe 下载完成 %d",
                                      "Start:正在下载 x.dll (100%)", "Done:x.dll 下载完成 %d", "DownloadDone"}));
  EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), manifest);
  EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), "Dorvane.exe\r\nplugins\\x.dll\r\n");
  EXPECT_EQ(ReadFile(app / "~Update/Dorvane.exe"), "new host");
  EXPECT_EQ(ReadFile(app / "~Update/plugins/x.dll"), std::string(100000, 'x'));
  EXPECT_FALSE(platform::FileExists(app / "~Update/same.txt"));
  EXPECT_EQ(ctl.AfterUpdateRunFileName(), "after.sh");
  EXPECT_EQ(ctl.UpdateDescription(), (TStringList{"one", "two"}));
  EXPECT_TRUE(Logged("远程URL路径：" + BaseURL("update/")));
  EXPECT_TRUE(Logged("升级信息文件下载成功"));
  EXPECT_TRUE(Logged("全部升级文件下载完成！"));
  nginx->WaitAccessLogLines(3);  // nginx logs a request after it has answered
  EXPECT_EQ(nginx->RequestedPaths(),
            (std::vector<std::string>{"/update/KivraUpdate.ini", "/update/Dorvane.exe", "/update/plugins/x.dll"}));

  // Each worker runs once: a second check logs and notifies, but fetches nothing.
  ev.events.clear();
  // Taken before the second round so that only the lines added from here on are compared.
  const std::size_t logged = LogTexts().size();
  ctl.CheckingUpdateInfo();
  ctl.Update();
  // No outcome is raised this time, so there is no event to wait for. Waiting for the workers to
  // stop makes sure that nothing late is missed by the checks below.
  ASSERT_TRUE(PumpUntil([&] { return !ctl.WorkersRunning(); }));
  EXPECT_EQ(ev.events, (std::vector<std::string>{"CheckingUpdateInfo"}));
  EXPECT_EQ(nginx->AccessLogLines().size(), 3u);
  // ... and says so, after the lines it writes as the first call did.
  const TStringList log = LogTexts();
  // Eight lines are due, four from each call: the check logs its start, the address, the proxy and
  // the refusal, and the update logs the address, the proxy, its start and the refusal.
  ASSERT_EQ(log.size(), logged + 8) << testing::PrintToString(log);
  const std::string remote = "远程URL路径：" + BaseURL("update/");
  const std::string proxy = "代理服务器信息：Host:\tPort:8080\tUserName:\tPwd:\tType:ptDirect";
  EXPECT_EQ(TStringList(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end()),
            (TStringList{"获取升级信息...", remote, proxy, "升级信息已在获取中，忽略重复请求", remote, proxy,
                         "开始下载升级所需要的文件...", "升级文件已在下载中，忽略重复请求"}));
}

// The proxy settings in force reach both workers: every request goes through
// squid with the stored user name and password.
TEST_F(FullRunTest, RunGoesThroughTheAuthenticatingHttpProxyInForce) {
  peers::SquidProxy squid("alice", "s3cret");
  Publish("update/", "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.txt|1\r\n");
  WriteFile(www / "update/a.txt", "A");
  InstallPointingAt("update/", "[Version]\r\nVer=1\r\n");
  options.ProxyData = {"127.0.0.1", "alice", "s3cret", squid.AuthPort(), ptHttp, true};

  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
  ASSERT_EQ(ev.need, true) << squid.Logs();
  // The check has already set the flag. Left as it was, it would end the next wait before the
  // download had done anything.
  ev.finished = false;
  ctl.Update();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
  EXPECT_EQ(ev.events.back(), "DownloadDone");
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "A");

  // The proxy may write its log after the client has its answer, so the test waits for the last
  // expected request before it reads the lines.
  ASSERT_TRUE(peers::WaitForLogText(squid.AccessLogPath(), "/update/a.txt"));
  int viaAlice = 0;
  for (const std::string& line : squid.AccessLogLines())
    if (line.find(" alice ") != std::string::npos &&
        (line.find("/update/KivraUpdate.ini") != std::string::npos || line.find("/update/a.txt") != std::string::npos))
      ++viaAlice;
  // One request for the manifest and one for the file, each logged under the user's name. A worker
  // that went around the proxy or sent no name would lower the count.
  EXPECT_EQ(viaAlice, 2) << squid.Logs();
  EXPECT_TRUE(Logged("代理服务器信息：Host:127.0.0.1\tPort:" + std::to_string(squid.AuthPort()) +
                     "\tUserName:alice\tPwd:***\tType:ptHttp"));
  EXPECT_FALSE(LogMentions("s3cret"));
}

// The extra CA file in force reaches both workers: a server whose certificate
// only it vouches for fails without it and serves the run with it.
TEST_F(FullRunTest, HttpsRunTrustsTheExtraCAFileInForce) {
  testutil::TempDir pki;
  const peers::TestCA ca(pki.Path(), "ca");
  // The new server is built before the old one is destroyed, and its address may differ. The
  // installed manifest is therefore written afterwards, from the address in force then.
  nginx = std::make_unique<peers::NginxServer>(www.Path(), "", ca.Issue("server"));
  WriteFile(app / "certs/ca.pem", ReadFile(ca.CertFile()));
  Publish("update/", "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.txt|1\r\n");
  WriteFile(www / "update/a.txt", "A");
  InstallPointingAt("update/", "[Version]\r\nVer=1\r\n");
  {
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    ctl.CheckingUpdateInfo();
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The scope gives the failing run a controller of its own, since a controller's
    // workers run once.
    EXPECT_EQ(ctl.LastFailure().rfind("Certificate not trusted: ", 0), 0u) << ctl.LastFailure();
  }
  // A relative path with a backslash, which has to be resolved to certs/ca.pem in the application
  // directory. The settings change only between the two runs, so the file named here is what makes
  // the difference.
  options.ExtraCAFile = "certs\\ca.pem";
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ev.DownloadWhenNeeded(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
  EXPECT_EQ(ev.events.back(), "DownloadDone") << ctl.LastFailure();
  EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "A");
}

// With a SOCKS 4 proxy the run fetches from RemoteIPPath; RemoteURLPath here
// names a server that does not exist.
TEST_F(FullRunTest, Socks4RunFetchesFromTheAddressURL) {
  peers::DanteProxy dante(false);
  Publish("byip/", "[Version]\r\nVer=2\r\n[Files]\r\nF1=b.txt|1\r\n");
  WriteFile(www / "byip/b.txt", "B");
  // The named address leads nowhere and the working one stands under RemoteIPPath, so a finished
  // download proves which of the two was used for the manifest and for the file.
  Installed("[Version]\r\nVer=1\r\n[RemoteServer]\r\nRemoteURLPath=http://127.0.0.1:9/nothing/\r\nRemoteIPPath=" +
            BaseURL("byip/") + "\r\n");
  options.ProxyData = {"127.0.0.1", "", "", dante.Port(), ptSocket4, false};

  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ev.DownloadWhenNeeded(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
  EXPECT_EQ(ev.events.back(), "DownloadDone") << dante.Log();
  EXPECT_EQ(ReadFile(app / "~Update/b.txt"), "B");
  nginx->WaitAccessLogLines(2);
  EXPECT_EQ(nginx->RequestedPaths(), (std::vector<std::string>{"/byip/KivraUpdate.ini", "/byip/b.txt"}));
  EXPECT_TRUE(Logged("远程URL路径：" + BaseURL("byip/")));
  // The proxy's own log must show a connection to the server's address and port. The files alone
  // could also have arrived by a direct connection.
  EXPECT_NE(dante.Log().find("127.0.0.1." + std::to_string(nginx->Port())), std::string::npos) << dante.Log();
}

TEST_F(FullRunTest, MissingServerManifestIsAFailureWithoutADecision) {
  InstallPointingAt("nothing/", "[Version]\r\nVer=1\r\n");
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.CheckingUpdateInfo();
  // Waits for the workers as well as for the outcome, so that a second failure event raised late
  // would still be counted below.
  ASSERT_TRUE(PumpUntil([&] { return ev.finished && !ctl.WorkersRunning(); }));
  EXPECT_EQ(ev.events.back(), "Failue");
  EXPECT_EQ(std::count(ev.events.begin(), ev.events.end(), "Failue"), 1);
  EXPECT_FALSE(ev.need.has_value());
  EXPECT_NE(dynamic_cast<TVxDownloadThd*>(ev.failSender), nullptr);
  EXPECT_TRUE(Logged("升级失败"));
  EXPECT_FALSE(Logged("开始判断是否需要升级"));
  // The whole value is compared: the kind, the address requested, the HTTP status and the status
  // line the server sent.
  EXPECT_EQ(ctl.Failure(),
            (TFailure{TFailureKind::NotFound, BaseURL("nothing/") + "KivraUpdate.ini", 404, "HTTP/1.1 404 Not Found"}));
}

TEST_F(FullRunTest, PageThatIsNoManifestFailsTheCheck) {
  // A captive portal answers every request with its login page and 200.
  Publish("portal/", "<html><head><title>Sign in</title></head><body>Accept the terms</body></html>\r\n");
  InstallPointingAt("portal/", "[Version]\r\nVer=1.0\r\n");
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
  EXPECT_EQ(ev.events.back(), "Failue");
  EXPECT_FALSE(ev.need.has_value());
  EXPECT_NE(dynamic_cast<TVxDownloadThd*>(ev.failSender), nullptr);
  // Refused as it arrives: the page never becomes the staged manifest, and
  // no decision is made.
  EXPECT_TRUE(
      Logged("错误：\"KivraUpdate.ini\" is no update manifest: it has neither a [Version] nor a [Files] section"))
      << testing::PrintToString(LogTexts());
  EXPECT_EQ(ctl.Failure().Kind, TFailureKind::NotManifest);
  EXPECT_EQ(ctl.Failure().Subject, BaseURL("portal/") + "KivraUpdate.ini");
  EXPECT_TRUE(Logged("升级失败"));
  EXPECT_FALSE(Logged("开始判断是否需要升级"));
  EXPECT_FALSE(std::filesystem::exists(app / "~Update/KivraUpdate.ini"));
  EXPECT_FALSE(platform::FileExists(app / "~Update/Kivranuf.tmp"));
}

// A download waits to be applied (NeedUpdate 1); a later check that fails in
// any way leaves every staged file as it was, the manifest first.
TEST_F(FullRunTest, StagedManifestOfAWaitingDownloadSurvivesAFailedCheck) {
  Publish("portal/", "<html><body>Please log in</body></html>\r\n");
  // The server answers with a redirect to a path of its own. The check has to fail on it and must
  // not take the answer for a manifest.
  peers::RawHttpServer redirecting("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", "",
                                   peers::RawHttpServer::kStall);
  // The header promises 1000 bytes and far fewer follow. What does arrive is the start of a proper
  // manifest with a higher version, so only the missing rest can fail the check.
  peers::RawHttpServer dropping("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[Version]\r\nVer=3\r\n", "",
                                peers::RawHttpServer::kDrop);
  const std::string manifest = "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.txt|1\r\n";
  struct Case {
    std::string what, base;
  };
  const Case cases[] = {
      {"portal page", BaseURL("portal/")},
      {"404", BaseURL("nothing/")},
      {"302", redirecting.BaseURL()},
      {"connection dropped mid-body", dropping.BaseURL()},
  };
  for (const Case& c : cases) {
    ResetDebugLogForTests();
    // The waiting release is written again for each case, so damage done by one case cannot carry
    // over into the next or be hidden by it.
    Staged(manifest);
    WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\n");
    WriteFile(app / "~Update/a.txt", "A");
    WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
    Installed("[RemoteServer]\r\nRemoteURLPath=" + c.base + "\r\n[Version]\r\nVer=1\r\n");
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    ctl.CheckingUpdateInfo();
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; })) << c.what;
    EXPECT_EQ(ev.events.back(), "Failue") << c.what;
    EXPECT_FALSE(ev.need.has_value()) << c.what;
    EXPECT_TRUE(LogMentions("错误：")) << c.what << testing::PrintToString(LogTexts());
    EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), manifest) << c.what;
    EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), "a.txt\r\n") << c.what;
    // The order of a directory listing is unspecified, so the names are sorted first. Comparing
    // the full set also shows that no half-received file was left beside the three staged ones.
    std::vector<std::string> staged;
    for (const auto& e : std::filesystem::directory_iterator(app / "~Update")) staged.push_back(e.path().filename());
    std::sort(staged.begin(), staged.end());
    EXPECT_EQ(staged, (std::vector<std::string>{"KivraUpdate.ini", "Kivranuf.tmp", "a.txt"})) << c.what;
    EXPECT_TRUE(GetNeedUpdate()) << c.what;
  }
}

// A release that can never install is refused at the check, naming the
// entry, and a release waiting in the staging directory stays as it was.
TEST_F(FullRunTest, ReleaseListingAReservedNameIsRefusedAtTheCheck) {
  const std::string waiting = "[Version]\r\nVer=1.5\r\n[Files]\r\nF1=a.txt|1\r\n";
  // The reserved names are written with other letter case, with either separator and with a
  // leading ".\", since each form would reach the same file or directory.
  for (const std::string entry : {"KivraUpdate.ini", "~UPDATE/a.txt", "~Update\\Kivranuf.tmp", ".\\~update\\x"}) {
    Publish("update/", "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.txt|2\r\nF2=" + entry + "|2\r\n");
    WriteFile(www / "update/a.txt", "a");
    InstallPointingAt("update/", "[Version]\r\nVer=1\r\n");
    Staged(waiting);
    WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\n");
    WriteFile(app / "~Update/a.txt", "A");
    WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    // Were the release accepted, the download would start from this handler and the staged files
    // would change, so the later comparisons cover that as well.
    ev.DownloadWhenNeeded(ctl);
    ctl.CheckingUpdateInfo();
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; })) << entry;
    EXPECT_EQ(ev.events.back(), "Failue") << entry;
    EXPECT_FALSE(ev.need.has_value()) << entry;
    EXPECT_EQ(ctl.Failure().Kind, TFailureKind::BadEntry) << entry;
    EXPECT_EQ(ctl.Failure().Subject, BaseURL("update/") + "KivraUpdate.ini") << entry;
    // The detail names the key together with the entry as it was written, so the path has not been
    // normalised in the message.
    EXPECT_NE(ctl.Failure().Detail.find("F2=" + entry), std::string::npos) << ctl.Failure().Detail;
    EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), waiting) << entry;
    EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), "a.txt\r\n") << entry;
    EXPECT_EQ(ReadFile(app / "~Update/a.txt"), "A") << entry;
    EXPECT_TRUE(GetNeedUpdate()) << entry;
  }
}

TEST_F(FullRunTest, DeclinedVersionEndsAQuietCheck) {
  Publish("update/", "[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a|1\r\n");
  InstallPointingAt("update/", "[Version]\r\nVer=1.0\r\n");
  // The declined version equals the published one and the controller is not set to manual, so the
  // decision ends with no update although 2.0 is above 1.0.
  WriteFile(app / "Options.ini", "[Kivra]\r\nNoWarningVersion=2.0\r\n");
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished && !ctl.WorkersRunning(); }));
  EXPECT_EQ(ev.events.back(), "NeedUpdate(0)");
  EXPECT_TRUE(Logged("2.0 用户取消了升级到此版本！"));
  EXPECT_FALSE(platform::FileExists(app / "~Update/Kivranuf.tmp"));
}

// Only the manifest is held to a size, the one Options.ini sets: a release
// file may be larger.
TEST_F(FullRunTest, OnlyTheManifestIsCappedInSize) {
  constexpr std::size_t cap = 1u << 20;
  WriteFile(app / "Options.ini", "[Kivra]\r\nMaxManifestBytes=" + std::to_string(cap) + "\r\n");
  const std::string head = "[Version]\r\nVer=2\r\n[Files]\r\nF1=big.bin|1\r\n";
  // Each added line is a comment of 101 bytes, CRLF included, and the loop stops at the first
  // length above the cap. The content means the same as the short manifest, so size is the only
  // thing that can fail it.
  std::string padded = head;
  while (padded.size() <= cap) padded += ";" + std::string(98, '-') + "\r\n";
  // One byte above the manifest's limit is enough to show that the limit does not reach release
  // files.
  WriteFile(www / "big.bin", std::string(cap + 1, 'b'));
  InstallPointingAt("", "[Version]\r\nVer=1\r\n");
  {
    Publish("", padded);
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    ctl.CheckingUpdateInfo();
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
    EXPECT_EQ(ev.events.back(), "Failue");
    EXPECT_FALSE(ev.need.has_value());
    EXPECT_TRUE(Logged(Format("错误：File too large: \"KivraUpdate.ini\" is longer than the limit of %zu bytes", cap)))
        << testing::PrintToString(LogTexts());
    EXPECT_FALSE(platform::FileExists(app / "~Update/KivraUpdate.ini"));
  }
  // The same manifest without its padding, fetched by a new controller under the same cap.
  Publish("", head);
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ev.DownloadWhenNeeded(ctl);
  ctl.CheckingUpdateInfo();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
  EXPECT_EQ(ev.events.back(), "DownloadDone") << testing::PrintToString(LogTexts());
  EXPECT_EQ(ReadFile(app / "~Update/big.bin").size(), cap + 1);
}

// ---- signed manifests ------------------------------------------------------------

// Keys made by the test; "{first}", "{second}" in a key file or signer name
// stand for the public keys of `first` and `second`.
class SignedManifestTest : public FullRunTest {
 protected:
  std::string Expand(std::string text) const {
    // Pointers to the members go into the list so that the key pairs are not copied. Each
    // placeholder is searched from the start until none is left, which ends because a key does not
    // contain a placeholder.
    for (const auto& [name, key] : {std::pair{"{first}", &first}, std::pair{"{second}", &second}})
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, std::string(name).size(), key->PublicKey);
    return text;
  }
  static std::string SignatureFile(const std::string& manifest, const TSigningKeyPair& key) {
    // The signature covers the exact bytes of the text passed in, line ends included. The newline
    // belongs to the signature file alone.
    return SignMessage(manifest, key.SecretKey) + "\n";
  }

  // Fresh keys are made for each test, so no key text can be written into the cases and the
  // placeholders take its place.
  const TSigningKeyPair first = GenerateSigningKeyPair();
  const TSigningKeyPair second = GenerateSigningKeyPair();
  const TSigningKeyPair stranger = GenerateSigningKeyPair();
};

// A check with trusted keys, against nginx. A manifest without a valid
// signature fails the check before any decision, and a release staged
// earlier and waiting to be applied stays exactly as it was, its signature
// included.
TEST_F(SignedManifestTest, CheckTakesOnlyAManifestSignedByATrustedKey) {
  UseTestLanguage();
  const std::string manifest = "[Version]\r\nVer=2\r\n[Files]\r\nF1=a.txt|2\r\n";
  const std::string waiting = "[Version]\r\nVer=1.5\r\n[Files]\r\nF1=a.txt|1.5\r\n";
  enum TSig { kByFirst, kBySecond, kByStranger, kMalformed, kNone };
  struct Case {
    const char* what;
    const char* keyFile;  // nullptr: a directory in its place
    TSig sig;
    bool altered = false;   // the manifest changed after signing
    bool published = true;  // the manifest is on the server
    std::string failure;    // "" when taken; else a part of LastFailure
    std::string logged;     // a log line (a prefix of it) that must be there
    // How many of the two fetches, signature first and then manifest, must reach the server. It is
    // 0 when no key is usable, because the check then ends before it starts a worker.
    std::size_t requests = 2;
    // Failure(): its kind and code; the subject is the manifest's URL, or
    // the key file for NoTrustedKey.
    TFailureKind kind = TFailureKind::None;
    long code = 0;
  };
  using K = TFailureKind;
  const Case cases[] = {
      {"signed by the listed key", "{first}\n", kByFirst, false, true, "", "升级信息文件签名有效"},
      {"rotation: two keys listed, signed by the second", "# old\n{first}\n# new\n{second}\n", kBySecond, false, true,
       "", "升级信息文件签名有效"},
      {"an item that is no key is skipped", "not-a-key, {first}\n", kByFirst, false, true, "",
       "忽略无效的受信任密钥：not-a-key"},
      // The manifest is fetched after its signature was not found, to tell
      // an unsigned release from none at all; it is never put in place.
      {"unsigned", "{first}\n", kNone, false, true,
       "The update manifest is not signed: KivraUpdate.ini.sig: HTTP/1.1 404",
       "升级信息文件没有签名：HTTP/1.1 404 Not Found", 2, K::Signature, 404},
      {"no release there: neither signature nor manifest", "{first}\n", kNone, false, false, "HTTP/1.1 404",
       "错误：HTTP/1.1 404", 2, K::NotFound, 404},
      {"altered after signing", "{first}\n", kByFirst, true, true, "is not valid",
       "升级信息文件签名无效：不是受信任的密钥所签，或文件在签名后被改动", 2, K::Signature},
      {"signed by an unknown key", "{first}\n{second}\n", kByStranger, false, true, "is not valid",
       "升级信息文件签名无效：不是受信任的密钥所签，或文件在签名后被改动", 2, K::Signature},
      {"malformed signature", "{first}\n", kMalformed, false, true, "is malformed",
       "升级信息文件签名无效：签名格式错误", 2, K::Signature},
      {"signature without a manifest", "{first}\n", kByFirst, false, false, "HTTP/1.1 404", "错误：HTTP/1.1 404", 2,
       K::NotFound, 404},
      {"key file of garbage only", "garbage\nmore-garbage # and a comment\n", kByFirst, false, true,
       "No trusted key is usable", "忽略无效的受信任密钥：more-garbage", 0, K::NoTrustedKey},
      {"key file that cannot be read", nullptr, kByFirst, false, true, "No trusted key is usable",
       "无法读取受信任密钥文件：", 0, K::NoTrustedKey},
  };
  InstallPointingAt("signed/", "[Version]\r\nVer=1\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetDebugLogForTests();
    std::filesystem::remove_all(www / "signed");
    std::filesystem::remove_all(app / "~Update");
    // The key file's path may be a directory left by a case that needs it to be unreadable, hence
    // a removal that handles both.
    std::filesystem::remove_all(app / "KivraUpdate.keys");
    if (c.keyFile)
      WriteFile(app / "KivraUpdate.keys", Expand(c.keyFile));
    else
      std::filesystem::create_directory(app / "KivraUpdate.keys");
    // All signatures are made over the unaltered manifest. The altered case signs first and then
    // publishes the text with an F2 entry added, so a trusted key made the signature but it no
    // longer fits.
    const std::map<TSig, std::string> sigs = {{kByFirst, SignatureFile(manifest, first)},
                                              {kBySecond, SignatureFile(manifest, second)},
                                              {kByStranger, SignatureFile(manifest, stranger)},
                                              {kMalformed, "hello\n"}};
    if (c.sig != kNone) WriteFile(www / "signed/KivraUpdate.ini.sig", sigs.at(c.sig));
    if (c.published) Publish("signed/", c.altered ? manifest + "F2=evil.sh|1\r\n" : manifest);
    // A release waiting for the next start of the host application.
    Staged(waiting);
    WriteFile(app / "~Update/KivraUpdate.ini.sig", "waiting signature\n");
    WriteFile(app / "~Update/Kivranuf.tmp", "a.txt\r\n");
    WriteFile(app / "~Update/a.txt", "A");
    WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
    // The server is shared by all cases, so the requests made so far are counted and later
    // skipped. The count is complete, because the previous case waited for all the lines it
    // expected.
    const std::size_t requested = nginx->AccessLogLines().size();

    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    ctl.CheckingUpdateInfo();
    // Without a usable key the check ends inside the call: no worker starts.
    if (c.requests == 0) {
      EXPECT_TRUE(ev.finished);
    }
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; })) << testing::PrintToString(ev.events);

    EXPECT_TRUE(LogMentions(c.logged)) << testing::PrintToString(LogTexts());
    nginx->WaitAccessLogLines(requested + c.requests);
    const std::vector<std::string> paths = nginx->RequestedPaths();
    const std::vector<std::string> all = {"/signed/KivraUpdate.ini.sig", "/signed/KivraUpdate.ini"};
    // The expected paths are the first entries of the full sequence, so this checks the number of
    // requests and also that the signature is asked for before the manifest.
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(requested), paths.end()),
              std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.requests)));
    if (c.failure.empty()) {
      // The signature's fetch raises no per-file events.
      EXPECT_EQ(ev.events, (std::vector<std::string>{"CheckingUpdateInfo", "Start:正在下载 KivraUpdate.ini (100%)",
                                                     "Done:KivraUpdate.ini 下载完成 %d", "NeedUpdate(1)"}));
      EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), manifest);
      // On success the signature is put beside the manifest it belongs to, in place of the waiting
      // one.
      EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini.sig"), sigs.at(c.sig));
      continue;
    }
    EXPECT_EQ(ev.events.back(), "Failue");
    EXPECT_EQ(std::count(ev.events.begin(), ev.events.end(), "Failue"), 1);
    EXPECT_FALSE(ev.need.has_value());
    EXPECT_NE(ctl.LastFailure().find(c.failure), std::string::npos) << ctl.LastFailure();
    EXPECT_EQ(ctl.Failure().Kind, c.kind) << FailureLogText(ctl.Failure());
    // A key problem is reported against the local key file. Other failures name the manifest's
    // address, even when it was the signature that could not be fetched.
    EXPECT_EQ(ctl.Failure().Subject,
              c.kind == K::NoTrustedKey ? app / "KivraUpdate.keys" : BaseURL("signed/") + "KivraUpdate.ini");
    EXPECT_EQ(ctl.Failure().Code, c.code);
    // A release that is not there is no signature matter.
    EXPECT_EQ(LogMentions("升级信息文件没有签名"), c.sig == kNone && c.published);
    EXPECT_TRUE(Logged("升级失败"));
    EXPECT_FALSE(Logged("开始判断是否需要升级"));
    std::vector<std::string> staged;
    for (const auto& e : std::filesystem::directory_iterator(app / "~Update")) staged.push_back(e.path().filename());
    std::sort(staged.begin(), staged.end());
    // The exact set of names shows that a refused manifest or signature was not left under another
    // name either.
    EXPECT_EQ(staged, (std::vector<std::string>{"KivraUpdate.ini", "KivraUpdate.ini.sig", "Kivranuf.tmp", "a.txt"}));
    EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), waiting);
    EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini.sig"), "waiting signature\n");
    EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), "a.txt\r\n");
    EXPECT_TRUE(GetNeedUpdate());
  }
}

// What an install puts in place is the staged manifest's release and nothing
// of another: a staged 2.0 that adds a file, then a check that meets a
// signed 1.5. The tree is never 1.0 plus the added file.
TEST_F(SignedManifestTest, ACheckThatMeetsAnotherReleaseStartsTheStagingOver) {
  // With a key file in place, each manifest published below has to be signed, which the publish
  // helper does anew for each text.
  WriteFile(app / "KivraUpdate.keys", first.PublicKey + "\n");
  InstallPointingAt("update/", "[Version]\r\nVer=1.0\r\n[Files]\r\nF1=a.txt|1.0\r\n");
  // The text holds the server's address, so it is read back and kept whole for the comparison
  // after the refused install.
  const std::string installed = ReadFile(app / "KivraUpdate.ini");
  WriteFile(app / "a.txt", "a1");
  const auto publish = [&](const std::string& manifest, const std::string& a) {
    Publish("update/", manifest);
    WriteFile(www / "update/KivraUpdate.ini.sig", SignatureFile(manifest, first));
    WriteFile(www / "update/a.txt", a);
  };
  // A new controller is made for each check because its workers run once. The last event is
  // returned, so the download flag decides whether that is the decision or the end of the
  // download.
  const auto check = [&](bool download) {
    TClientUpdate ctl(options);
    EventLog ev;
    ev.Attach(ctl);
    if (download) ev.DownloadWhenNeeded(ctl);
    ctl.CheckingUpdateInfo();
    EXPECT_TRUE(PumpUntil([&] { return ev.finished; }));
    return ev.events.back();
  };
  const auto exists = [&](const std::string& rel) { return std::filesystem::exists(app / rel); };

  publish("[Version]\r\nVer=2.0\r\n[Files]\r\nF1=a.txt|2.0\r\nF2=added.txt|2.0\r\n", "a2");
  WriteFile(www / "update/added.txt", "added");
  ASSERT_EQ(check(true), "DownloadDone");
  SetNeedUpdate(true);  // as a quiet run leaves it
  WriteFile(app / "~Update/~Resume/k.part", "part of a 2.0 file");

  const std::string v15 = "[Version]\r\nVer=1.5\r\n[Files]\r\nF1=a.txt|1.5\r\n";
  publish(v15, "a1.5");
  // Checked without downloading, so the staging directory is seen after the change of release and
  // before any file of 1.5 has arrived. The old a.txt must be gone too: it is on the new list, but
  // its content belongs to 2.0.
  ASSERT_EQ(check(false), "NeedUpdate(1)");
  EXPECT_EQ(ReadFile(app / "~Update/KivraUpdate.ini"), v15);
  EXPECT_EQ(ReadFile(app / "~Update/Kivranuf.tmp"), "a.txt\r\n");
  EXPECT_FALSE(exists("~Update/added.txt"));
  EXPECT_FALSE(exists("~Update/a.txt"));
  EXPECT_FALSE(exists("~Update/~Resume"));
  EXPECT_FALSE(GetNeedUpdate()) << "nothing complete waits";
  // Handed over all the same before 1.5 arrived: nothing of 2.0 installs.
  EXPECT_FALSE(InstallStagedFiles());
  // The refused install has changed nothing: the file, the missing addition and the installed
  // manifest are as they were before any check.
  EXPECT_EQ(ReadFile(app / "a.txt"), "a1");
  EXPECT_FALSE(exists("added.txt"));
  EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), installed);

  ASSERT_EQ(check(true), "DownloadDone");
  TFailure failure;
  // The list is taken from the staged release before the install. It names a.txt alone, so
  // added.txt of 2.0 cannot come back.
  EXPECT_EQ(StagedInstallList(failure), std::optional<TStringList>(TStringList{"a.txt"})) << FailureLogText(failure);
  ASSERT_TRUE(InstallStagedFiles());
  EXPECT_EQ(ReadFile(app / "a.txt"), "a1.5");
  EXPECT_FALSE(exists("added.txt"));
  // The staged manifest takes the installed one's place, so later checks would compare against
  // version 1.5.
  EXPECT_EQ(ReadFile(app / "KivraUpdate.ini"), v15);
}

class SlowDownloadTest : public FullRunTest {
 protected:
  // A release whose second file takes about 16 s at the server's slow rate.
  void SetUp() override {
    // The base must run first: it sets the options and resets the log. The server itself is a
    // member and already exists at this point.
    FullRunTest::SetUp();
    Publish("slow/", "[Version]\r\nVer=2\r\n[Files]\r\nF1=small.txt|1\r\nF2=big.bin|1\r\nF3=after.txt|1\r\n");
    WriteFile(www / "slow/small.txt", "s");
    // Sixteen seconds' worth of bytes at the server's slow rate, which leaves ample time to cancel
    // or destroy the controller while the file is on its way.
    WriteFile(www / "slow/big.bin", std::string(16 * peers::NginxServer::SlowRate, 'b'));
    WriteFile(www / "slow/after.txt", "a");
    // The address leads through the tap, which sees a request while it is under way. The server's
    // access log would not do, as it is written after the answer.
    Installed("[RemoteServer]\r\nRemoteURLPath=" + dltest::BaseURLOf(tap) + "slow/\r\n[Version]\r\nVer=1\r\n");
  }
  // Checks and starts the download; returns when big.bin is being fetched.
  void StartBigDownload(TClientUpdate& ctl, EventLog& ev) {
    UseTestLanguage();
    ev.Attach(ctl);
    // Replaces the start handler set by Attach, so it also has to record the event as that one
    // does. The flag it sets is a member because the handler stays in use after this function
    // returns.
    ctl.OnDownloadOneFileStart = [&](TObject*, const std::string& msg) {
      ev.events.push_back("Start:" + msg);
      if (msg.find("big.bin") != std::string::npos) bigStarted = true;
    };
    ctl.CheckingUpdateInfo();
    ASSERT_TRUE(PumpUntil([&] { return ev.finished; }));
    ASSERT_EQ(ev.need, true);
    ev.finished = false;
    ctl.Update();
    ASSERT_TRUE(PumpUntil([&] { return bigStarted; }));
    // Its request has reached the server: the transfer is under way.
    ASSERT_TRUE(PumpUntil([&] { return dltest::Requested(tap, "/slow/big.bin"); }));
  }
  // Set from an event on the thread that pumps, and read by the condition of the same pump, so a
  // plain bool is enough.
  bool bigStarted = false;
  peers::TcpTap tap{nginx->Port()};
};

TEST_F(SlowDownloadTest, CancelStopsTheDownload) {
  TClientUpdate ctl(options);
  EventLog ev;
  // A failed assertion in the helper only leaves the helper. This wrapper ends the test as well,
  // so nothing is cancelled that had not started.
  ASSERT_NO_FATAL_FAILURE(StartBigDownload(ctl, ev));
  ctl.Cancel();
  EXPECT_TRUE(Logged("用户取消升级"));
  // Cancelling returns before the download has ended, so the test waits for the outcome and for
  // the workers before it looks at events and files.
  ASSERT_TRUE(PumpUntil([&] { return ev.finished && !ctl.WorkersRunning(); }));
  EXPECT_EQ(std::count(ev.events.begin(), ev.events.end(), "DownloadDone"), 0);
  EXPECT_FALSE(platform::FileExists(app / "~Update/after.txt"));
  // With several files at once after.txt transfers beside big.bin, but it is
  // never put in place (above).
  if (dltest::TransfersAtOnce() == 1) {
    for (const std::string& p : nginx->RequestedPaths()) EXPECT_NE(p, "/slow/after.txt");
  }
}

TEST_F(SlowDownloadTest, CancelRightAfterTheCheckBeginsEndsIt) {
  // Replaces the small manifest by one long comment line of sixteen seconds' length, so the cancel
  // arrives while the manifest itself is being fetched.
  WriteFile(www / "slow/KivraUpdate.ini", std::string(16 * peers::NginxServer::SlowRate, ';'));
  TClientUpdate ctl(options);
  EventLog ev;
  ev.Attach(ctl);
  ctl.CheckingUpdateInfo();
  ctl.Cancel();
  ASSERT_TRUE(PumpUntil([&] { return ev.finished; })) << testing::PrintToString(ev.events);
  EXPECT_EQ(ev.events.back(), "Failue") << testing::PrintToString(ev.events);
  EXPECT_FALSE(ev.need.has_value());
  EXPECT_EQ(ctl.Failure().Kind, TFailureKind::Cancelled) << FailureLogText(ctl.Failure());
  EXPECT_TRUE(Logged("用户取消升级"));
  // The file in the staging directory must be shorter than what the server offers, so the
  // cancelled transfer was not put in place as a whole.
  EXPECT_LT(ReadFile(app / "~Update/KivraUpdate.ini").size(), 16u * peers::NginxServer::SlowRate);
}

TEST_F(SlowDownloadTest, DestroyingTheControllerStopsAndWaitsForItsWorkers) {
  // Declared before the controller so that the log outlives it, since the handlers hold its
  // address.
  EventLog ev;
  auto ctl = std::make_unique<TClientUpdate>(options);
  ASSERT_NO_FATAL_FAILURE(StartBigDownload(*ctl, ev));
  ev.events.clear();
  ctl.reset();                        // returns once the transfer has ended, raising nothing
  // A false result means that no queued call was waiting. An event left in the queue would
  // otherwise run later against a controller that no longer exists.
  EXPECT_FALSE(CheckSynchronize(0));  // nothing is or will be queued
  EXPECT_TRUE(ev.events.empty()) << testing::PrintToString(ev.events);
  EXPECT_FALSE(platform::FileExists(app / "~Update/after.txt"));
}

}  // namespace
