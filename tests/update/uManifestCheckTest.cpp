// Versions in a manifest must be dotted numbers: the check names the value
// and its line, and the decision refuses such a manifest before comparing.
#include "update/uManifestCheck.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/IniFiles.h"
#include "download/uLocalOptionMng.h"
#include "download/uVxDownloadThd.h"
#include "platform/Files.h"
#include "support/uMultipleLanguages.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "update/uUpdateFiles.h"
#include "update/uUpdateImpl.h"

namespace {

using testutil::WriteFile;

TEST(IsReleaseVersion, DottedDecimalNumbersOnly) {
  for (const char* good : {"1", "1.2.0.0", "0.10.300", "2147483647.0"}) EXPECT_TRUE(IsReleaseVersion(good)) << good;
  for (const char* bad : {"", "1.", ".1", "1..2", "1.a", " 1.0", "1.-2", "+1", "1.0x10", "1.0.0.0XB", "1.8.0.O",
                          "99999999999", "2147483648"})
    EXPECT_FALSE(IsReleaseVersion(bad)) << bad;
}

struct CheckCase {
  const char* name;
  std::string text;
  std::optional<std::string> detail;  // nullopt: the manifest passes
};

const CheckCase kCheckCases[] = {
    {"good manifest", "[Version]\r\nVer=1.8.0.1\r\n[Files]\r\nF1=a.txt|1.0\r\nF2=\"b c.txt\"|\" 2 \"|ab|3\r\n",
     std::nullopt},
    {"no Ver, no files: the defaults are numbers", "[Description]\r\nStr=x\r\n", std::nullopt},
    {"blanks and quotes around Ver", "[Version]\r\nVer=\" 1.0.0.2\"\r\n", std::nullopt},
    {"letter O for a zero", "; release 1.8\r\n\r\n[Version]\r\nVer=1.8.0.O\r\n",
     "[Version] Ver=1.8.0.O on line 4 is not dotted decimal numbers such as 1.2.0.0"},
    {"empty Ver", "[Version]\r\nVer=\r\n", "[Version] Ver= on line 2 is not dotted decimal numbers such as 1.2.0.0"},
    {"the first Ver of the first section counts", "[version]\r\n ver = 1.x \r\nVer=1\r\n[Version]\r\nVer=2\r\n",
     "[Version] ver=1.x on line 2 is not dotted decimal numbers such as 1.2.0.0"},
    {"hex that a comparison would take", "[Version]\r\nVer=1.0.0.0XB\r\n",
     "[Version] Ver=1.0.0.0XB on line 2 is not dotted decimal numbers such as 1.2.0.0"},
    {"a file version, lines ended by LF and lone CR", "[Version]\nVer=2\r[Files]\r\nF1=a|1\nF2=sub\\b|1.x|ab|3\n",
     "[Files] F2=sub\\b|1.x|ab|3 on line 5: the version \"1.x\" of sub\\b is not dotted decimal numbers such as "
     "1.2.0.0"},
    {"an empty file version", "[Files]\r\nF1=a|\r\n",
     "[Files] F1=a| on line 2: the version \"\" of a is not dotted decimal numbers such as 1.2.0.0"},
    {"entries the updater never reads", "[Files]\r\nF1=..\\up|x\r\nF2=nover\r\nF5=a|x\r\n", std::nullopt},
};

class ManifestCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ManifestCheckTest, NamesTheValueAndItsLine) {
  const CheckCase& c = GetParam();
  testutil::TempDir dir;
  const std::string file = dir / "KivraUpdate.ini";
  WriteFile(file, c.text);
  const TFailure failure = CheckManifestVersions(file);
  // A failure tests false when there is none. Returning here also keeps the checks below from
  // dereferencing an empty optional.
  if (!c.detail) {
    EXPECT_FALSE(failure) << failure.Detail;
    return;
  }
  EXPECT_EQ(failure.Kind, TFailureKind::BadVersion);
  EXPECT_EQ(failure.Subject, file);
  EXPECT_EQ(failure.Detail, *c.detail);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestCheckTest, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique, so two case names must differ in more
                           // than punctuation. The cast matters because std::isalnum is undefined
                           // for a negative char.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A UTF-16LE manifest is read as text; its lines count the same.
TEST(ManifestCheck, CountsLinesOfAUtf16File) {
  testutil::TempDir dir;
  const std::string text = "[Version]\r\nVer=1\r\n[Files]\r\nF1=a|1.O\r\n";
  // The UTF-16LE mark comes first, then each character as its own byte and a zero high byte, which
  // is correct only while the text stays plain ASCII.
  std::string bytes = "\xFF\xFE";
  for (const char ch : text) {
    bytes += ch;
    bytes += '\0';
  }
  WriteFile(dir / "m.ini", bytes);
  EXPECT_NE(CheckManifestVersions(dir / "m.ini").Detail.find("F1=a|1.O on line 4"), std::string::npos);
}

// The installation that took "1.8.0.O" as newer than 1.7.0.0 could never
// compare a version again: the decision refuses the manifest before that,
// with the failure as a value, and nothing is staged for an install.
TEST(ManifestCheckDecision, RefusesABadVersionThroughTheFailurePath) {
  ResetDebugLogForTests();
  ResetMultipleLanguages();
  testutil::TempAppDir app;
  // The installed version is well formed, so the letter O in the staged 1.8.0.O is the one thing
  // that can fail the decision.
  WriteFile(app / "KivraUpdate.ini", "[Version]\r\nVer=1.7.0.0\r\n[Files]\r\nF1=a|1.7.0.0\r\n");
  WriteFile(app / "~Update/KivraUpdate.ini", "[Version]\r\nVer=1.8.0.O\r\n[Files]\r\nF1=a|1.8.0.0\r\n");
  const TLocalOptionsRec options;
  TClientUpdate ctl(options);
  ctl.SetManual(true);
  TObject* failSender = nullptr;
  // Both handlers raise this one counter, so a value of 1 shows that a single outcome came, and
  // failSender shows which.
  int outcomes = 0;
  ctl.OnNeedUpdate = [&](TObject*, bool) { ++outcomes; };
  ctl.OnDownloadFailue = [&](TObject* s) {
    failSender = s;
    ++outcomes;
  };
  // The staged file is judged directly, without a download, and the outcome has arrived when the
  // call returns, so no events need pumping.
  ctl.JudgeNeedUpdate();

  EXPECT_EQ(outcomes, 1);
  EXPECT_NE(dynamic_cast<TVxDownloadThd*>(failSender), nullptr) << "the manifest worker reports it";
  EXPECT_EQ(ctl.Failure().Kind, TFailureKind::BadVersion);
  EXPECT_EQ(ctl.Failure().Subject, StagedManifestPath());
  EXPECT_EQ(ctl.Failure().Detail, "[Version] Ver=1.8.0.O on line 2 is not dotted decimal numbers such as 1.2.0.0");
  EXPECT_NE(ctl.LastFailure().find("Ver=1.8.0.O on line 2"), std::string::npos) << ctl.LastFailure();
  EXPECT_TRUE(ctl.NeedDownloadFiles().empty());
  EXPECT_FALSE(platform::FileExists(NeedUpdateListPath()));
  ResetDebugLogForTests();
}

}  // namespace
