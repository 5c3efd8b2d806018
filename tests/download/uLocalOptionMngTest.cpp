/*
 * Drives the local options store through real files and checks what a read returns and which bytes
 * a save leaves behind. The fixture places Options.ini and the key file in temporary directories,
 * and its helpers build a fresh TLocalOptionsMng per call, so a value passes from one step to the
 * next through the file and not through an object. Tests either write the ini text by hand and
 * read it back, or save a record and inspect the raw text. Password tests also depend on which key
 * file is in force, so they switch it and restore it in a fixed order.
 */
#include "download/uLocalOptionMng.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/Secrets.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"

using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// TLocalOptionsMng takes no path here; the tests reach its file through the temporary application
// directory. The key file lives in a separate directory, so a test can swap or chmod the key
// without touching the options.
class LocalOptionsStore : public ::testing::Test {
 protected:
  // The override is set through a free function and would outlast this object, so TearDown sets it
  // again before the next test.
  void SetUp() override { platform::SetSecretKeyFileOverride(keys / "user.key"); }
  void TearDown() override { platform::SetSecretKeyFileOverride(""); }

  std::string OptionsPath() const { return app / "Options.ini"; }
  // Replaces the whole file, so keys from an earlier save or case are gone and read as their
  // defaults.
  void WriteProxy(const std::string& lines) { WriteFile(OptionsPath(), "[Proxy]\r\n" + lines); }
  TProxyData Read() const { return TLocalOptionsMng().Options().ProxyData; }
  // Fields other than the proxy data keep the defaults of a new record; they are not loaded from
  // the file first.
  void Save(const TProxyData& p) {
    TLocalOptionsRec r;
    r.ProxyData = p;
    TLocalOptionsMng().SetOptions(r);
  }

  testutil::TempAppDir app;
  testutil::TempDir keys;
};

TEST_F(LocalOptionsStore, MissingFileReadsDefaultsAndCreatesNothing) {
  const TProxyData p = Read();
  EXPECT_EQ(p, (TProxyData{"", "", "", 8080, ptDirect, false}));
  EXPECT_FALSE(platform::FileExists(OptionsPath()));
  // A file that exists but has no [Proxy] section must read the same as no file at all.
  WriteFile(app / "Options.ini", "[Kivra]\r\nNeedUpdate=1\r\n");
  EXPECT_EQ(Read(), (TProxyData{"", "", "", 8080, ptDirect, false}));
}

// Numbers that parse are cut to the width of their field, and text that does not parse gives the
// field's default. Port keeps 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. Type keeps 8
// bits: 258 - 256 = 2. Auth is true for a nonzero number, so 2 and -1 both read as 1, while "yes"
// is no number and reads as 0.
TEST_F(LocalOptionsStore, NumbersAreTruncatedOrDefaulted) {
  struct Case {
    const char* key;
    const char* value;
    long expected;
  };
  const Case cases[] = {
      {"Port", "70000", 4464}, {"Port", "-1", 65535}, {"Port", "0x50", 80}, {"Port", "abc", 8080}, {"Port", "", 8080},
      {"Port", "0", 0},        {"Type", "2", 2},      {"Type", "7", 7},     {"Type", "258", 2},    {"Type", "x", 0},
      {"Auth", "2", 1},        {"Auth", "yes", 0},    {"Auth", "0", 0},     {"Auth", "-1", 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    WriteProxy(std::string(c.key) + "=" + c.value + "\r\n");
    const TProxyData p = Read();
    // The key under test picks the field to compare; the casts bring the port, the enum and the
    // flag to one type.
    long got = SameText(c.key, "Port")   ? static_cast<long>(p.Port)
               : SameText(c.key, "Type") ? static_cast<long>(p.ProxyType)
                                         : static_cast<long>(p.Auth);
    EXPECT_EQ(got, c.expected) << "case " << i << ": " << c.key << "=" << c.value;
  }
}

TEST_F(LocalOptionsStore, RecordsRoundTrip) {
  // Host and user name of 2047 characters and a password of exactly MaxPasswordLength must survive
  // without being cut.
  const std::string longText(2047, 'h');
  const TProxyData records[] = {
      {"proxy.example", "alice", "s3cret", 0, ptDirect, false},
      {"10.0.0.1", "鲍勃", "密码 with spaces inside", 65535, ptHttp, true},
      {longText, longText, std::string(TLocalOptionsMng::MaxPasswordLength, 'p'), 3128, ptSocket4, true},
      {"h", "", "", 1080, ptSocket5, false},
      {"", "u", "=;#\"'", 1, ptSocket5, true},
  };
  // The records are saved over one another, so a save must also replace what the last one left:
  // the fourth record's empty password has to displace the long one of the third.
  for (const auto& rec : records) {
    Save(rec);
    EXPECT_EQ(Read(), rec) << rec.Host.substr(0, 20) << " " << rec.UserName;
  }
}

// Host and user name come back exactly, whatever a read of the file would
// strip from them: a pair of quotes around the whole, blanks at the ends.
TEST_F(LocalOptionsStore, AwkwardTextsRoundTrip) {
  const std::string texts[] = {
      "\"corp\"",
      "'corp'",
      "\"corp",
      "corp\"",
      "'corp\"",
      " corp ",
      "\tcorp",
      "corp\t",
      "   ",
      "\"",
      "'",
      "\"\"",
      "\" \"",
      "\"\"corp\"\"",
      "\"a\" b \"c\"",
      "a=b",
      "=",
      "=\"x\"",
      ";corp",
      "; \"corp\"",
      "#corp",
      "\"" + std::string(2045, 'h') + "\"",
      "corp",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("'" + text.substr(0, 20) + "'");
    // The password stays empty so that the byte comparison below concerns the quoting of host and
    // user name alone.
    const TProxyData rec{text, text, "", 3128, ptHttp, true};
    Save(rec);
    EXPECT_EQ(Read(), rec);
    // A second save of the same record changes nothing.
    const std::string file = ReadFile(OptionsPath());
    Save(rec);
    // If quotes were added around text that is already quoted in the file, they would pile up with
    // repeated saves; equal bytes rule that out.
    EXPECT_EQ(ReadFile(OptionsPath()), file);
  }
  // Plain texts are written as they are: other programs read them too.
  Save({"proxy.example", "alice", "", 8080, ptHttp, false});
  EXPECT_NE(ReadFile(OptionsPath()).find("Host=proxy.example\r\nUserName=alice\r\n"), std::string::npos);
}

TEST_F(LocalOptionsStore, OverlongPasswordIsRefusedNotLostOrStoredInClear) {
  // One character past the limit that RecordsRoundTrip stores successfully.
  const std::string pw(TLocalOptionsMng::MaxPasswordLength + 1, 'q');
  EXPECT_THROW(Save({"h", "u", pw, 1, ptHttp, true}), EIniFileException);
  // Searching for four letters instead of the whole password also catches a shortened copy written
  // in clear.
  EXPECT_EQ(ReadFile(OptionsPath()).find("qqqq"), std::string::npos);
}

TEST_F(LocalOptionsStore, PasswordIsNeverStoredInClear) {
  // An older file with a clear password reads it as it stands ...
  WriteProxy("Host=old\r\nPassWord=plainOld\r\n");
  EXPECT_EQ(Read().PassWord, "plainOld");
  // ... and the next save protects it.
  Save(Read());
  std::string file = ReadFile(OptionsPath());
  EXPECT_EQ(file.find("plainOld"), std::string::npos) << file;
  // The marker in front of the value is what tells a protected password from a clear one, which is
  // why the unmarked text above could be read as it stood.
  EXPECT_NE(file.find("PassWord={sealed1}"), std::string::npos) << file;
  EXPECT_EQ(Read().PassWord, "plainOld");

  // The key file is created on first need, readable by its user only.
  struct stat st {};
  // An assertion, because the mode check below would mean nothing with a stat that failed. The
  // mask leaves the permission bits and drops the file type.
  ASSERT_EQ(stat((keys / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving the same settings again leaves the file as it was.
  const auto before = platform::StatFile(OptionsPath());
  Save(Read());
  EXPECT_EQ(ReadFile(OptionsPath()), file);
  EXPECT_EQ(platform::StatFile(OptionsPath()), before);
}

// A password that cannot be opened is no error for the reader: it comes back empty and the other
// settings still load.
TEST_F(LocalOptionsStore, UnopenablePasswordReadsEmpty) {
  Save({"h", "u", "topsecret", 3128, ptHttp, true});
  const std::string sealedFile = ReadFile(OptionsPath());

  // Another user's (or machine's) key cannot open it.
  platform::SetSecretKeyFileOverride(keys / "other.key");
  TProxyData p = Read();
  EXPECT_EQ(p.PassWord, "");
  EXPECT_EQ(p.Host, "h");
  // The right key has to be back before the damaged values are tried; otherwise they would read
  // empty because of the key and prove nothing.
  platform::SetSecretKeyFileOverride(keys / "user.key");

  // Damaged values.
  for (const char* damaged : {"{sealed1}", "{sealed1}!!notbase64", "{sealed1}AAAA",
                              "{sealed1}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    WriteProxy(std::string("PassWord=") + damaged + "\r\n");
    EXPECT_EQ(Read().PassWord, "") << damaged;
  }
  // A valid value moved into the file still opens with the right key.
  WriteFile(OptionsPath(), sealedFile);
  EXPECT_EQ(Read().PassWord, "topsecret");
}

// A save edits the file in place. The existing "host" key is matched without regard to case and
// keeps its spelling, unknown keys and comments stay, and missing keys go to the end of [Proxy],
// before [Other]. An empty password is written as an empty value without the marker.
TEST_F(LocalOptionsStore, WritingKeepsEverythingElse) {
  const std::string before =
      "; shared settings\r\n[Kivra]\r\nNeedUpdate=1\r\nNoWarningVersion=2.0\r\n\r\n"
      "[Proxy]\r\nhost=old\r\nExtra=keep me\r\n[Other]\r\nA=B\r\n";
  WriteFile(OptionsPath(), before);
  Save({"new", "u", "", 8080, ptHttp, true});
  const std::string after = ReadFile(OptionsPath());
  EXPECT_EQ(after,
            "; shared settings\r\n[Kivra]\r\nNeedUpdate=1\r\nNoWarningVersion=2.0\r\n\r\n"
            "[Proxy]\r\nhost=new\r\nExtra=keep me\r\nUserName=u\r\nPassWord=\r\nPort=8080\r\nType=1\r\nAuth=1\r\n"
            "[Other]\r\nA=B\r\n");
}

TEST_F(LocalOptionsStore, ExtraCAFileIsReadAsWrittenAndWrittenOnlyWhenChanged) {
  // Leading blank, lower-case key, spaces around the equals sign and quotes: a line rewritten by
  // the store would hardly come out the same, so finding it unchanged shows it was left alone.
  const std::string line = " extracafile = \"certs\\ca.pem\"\r\n";
  WriteFile(OptionsPath(), "[Proxy]\r\nType=1\r\n[tls]\r\n" + line);
  TLocalOptionsRec r = TLocalOptionsMng().Options();
  EXPECT_EQ(r.ExtraCAFile, "certs\\ca.pem");
  r.ProxyData.Host = "h";
  TLocalOptionsMng().SetOptions(r);  // the setting as the file spells it stays
  EXPECT_NE(ReadFile(OptionsPath()).find("[tls]\r\n" + line), std::string::npos) << ReadFile(OptionsPath());
  // The empty value checks that a setting can be cleared again. Comparing whole records also shows
  // that the host saved before is still there.
  for (const std::string value : {"/etc/kivra/ca.pem", ""}) {
    r.ExtraCAFile = value;
    TLocalOptionsMng().SetOptions(r);
    EXPECT_EQ(TLocalOptionsMng().Options(), r);
  }
}

TEST_F(LocalOptionsStore, KeyFileOpenToOthersStoresNothing) {
  // This first save creates the key file that chmod then opens to others.
  Save({"h", "u", "first", 3128, ptHttp, true});
  const std::string before = ReadFile(OptionsPath());
  ASSERT_EQ(chmod((keys / "user.key").c_str(), 0644), 0);
  try {
    Save({"other", "v", "second", 8080, ptSocket5, false});
    FAIL() << "no error";
  } catch (const EIniFileException& e) {
    // The slash binds tighter than the plus signs, so the last literal, which begins with the file
    // name, is joined to the key directory as one string.
    EXPECT_EQ(std::string(e.what()), "Cannot write \"" + OptionsPath() +
                                         "\": the password cannot be protected: Cannot use key file \"" +
                                         keys / "user.key\": it may be read or written by other users (mode 0644)");
  }
  // The save is all or nothing: host, port and type of the refused record must not reach the file
  // either.
  EXPECT_EQ(ReadFile(OptionsPath()), before);
  EXPECT_EQ(Read().PassWord, "") << "a refused key opens nothing";
}

TEST_F(LocalOptionsStore, UnwritableFileRaisesNamingIt) {
  // A directory blocks the write for any user, whereas permission bits would not stop root.
  std::filesystem::create_directories(OptionsPath());  // a directory where the file belongs
  try {
    Save({"h", "", "", 1, ptHttp, false});
    FAIL() << "no error";
  } catch (const EIniFileException& e) {
    EXPECT_NE(std::string(e.what()).find("Options.ini"), std::string::npos) << e.what();
    EXPECT_EQ(e.Failure().Subject, OptionsPath());
  }
}

// An Options.ini that is there but cannot be used stops no start: the
// defaults are in force, the log says why in one line, and the failure is
// kept for whoever reports the run.
TEST_F(LocalOptionsStore, UnusableFileAtStartUpGivesDefaultsAndIsReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    TFailureKind kind;
    std::string logText;  // after the path
  };
  const Case cases[] = {
      {"past the read limit",
       [](const std::string& path) {
         WriteFile(path, "[Proxy]\r\nHost=big\r\nType=1\r\n");
         // 70 MiB, which is above the 64 MiB named in the expected message.
         std::filesystem::resize_file(path, 70u << 20);  // sparse: cheap
       },
       TFailureKind::ReadFailed, ": the file is larger than 64 MiB"},
      {"a directory in its place", [](const std::string& path) { std::filesystem::create_directories(path); },
       TFailureKind::ReadFailed, " (code " + std::to_string(EISDIR) + "): Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory here, which a plain remove would refuse if it
    // were not empty.
    std::filesystem::remove_all(OptionsPath());
    ResetDebugLogForTests();
    c.make(OptionsPath());
    try {
      (void)TLocalOptionsMng().Options();
      ADD_FAILURE() << "Options() read an unusable file";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(e.Failure().Kind, c.kind);
    }

    TLocalOptionsRec options;
    // A value that must vanish: a failed load overwrites the caller's record with the defaults
    // instead of leaving it as it was.
    options.ProxyData.Host = "left over";
    const TFailure failure = LoadLocalOptions(options);
    EXPECT_EQ(failure.Kind, c.kind);
    EXPECT_EQ(failure.Subject, OptionsPath());
    EXPECT_EQ(options, TLocalOptionsMng::Defaults());
    // The log was reset before the direct Options() call, so a count of one also shows that
    // Options() throws without logging and LoadLocalOptions does the reporting.
    ASSERT_EQ(DbgLineStore().Lines().size(), 1u);
    const std::string line = DbgLineStore().Lines()[0];
    EXPECT_EQ(line.substr(line.find("] ") + 2),
              "读取设置失败：" + std::string(FailureKindName(c.kind)) + " \"" + OptionsPath() + "\"" + c.logText);
  }

  // A readable file loads.
  std::filesystem::remove_all(OptionsPath());
  WriteProxy("Host=h\r\nType=1\r\n");
  TLocalOptionsRec options;
  // A default-constructed TFailure stands for success.
  EXPECT_EQ(LoadLocalOptions(options), TFailure{});
  EXPECT_EQ(options.ProxyData, (TProxyData{"h", "", "", 8080, ptHttp, false}));
  // Defaults are what a missing file reads as.
  std::filesystem::remove(OptionsPath());
  EXPECT_EQ(TLocalOptionsMng().Options(), TLocalOptionsMng::Defaults());
}

}  // namespace

namespace {

// Numbers outside the range are moved to the nearer end, so 0 and -3 give 1 and 99 gives 16. Text
// that is no number gives the default, not the lower end.
TEST_F(LocalOptionsStore, TransfersAtOnceComeFromTheKivraSectionWithinOneToSixteen) {
  struct Case {
    const char* line;  // in [Kivra]; "" for no key
    int expected;
  };
  const Case cases[] = {{"", DefaultMaxParallelTransfers},
                        {"MaxParallelTransfers=1", 1},
                        {"MaxParallelTransfers=8", 8},
                        {"MaxParallelTransfers=0", 1},
                        {"MaxParallelTransfers=-3", 1},
                        {"MaxParallelTransfers=99", 16},
                        {"MaxParallelTransfers=x", DefaultMaxParallelTransfers}};
  for (const Case& c : cases) {
    WriteFile(OptionsPath(), std::string("[Kivra]\r\nNeedUpdate=1\r\n") + c.line + "\r\n");
    EXPECT_EQ(TLocalOptionsMng().Options().MaxParallelTransfers, c.expected) << c.line;
  }
  // Saving the proxy settings leaves the hand-set value alone.
  WriteFile(OptionsPath(), "[Kivra]\r\nMaxParallelTransfers=2\r\n");
  // The record is built fresh, so the 2 in the file was never read into it; the save must still
  // leave that key as it is.
  TLocalOptionsRec r;
  r.ProxyData.Host = "proxy";
  TLocalOptionsMng().SetOptions(r);
  EXPECT_EQ(TLocalOptionsMng().Options().MaxParallelTransfers, 2);
  EXPECT_NE(ReadFile(OptionsPath()).find("[Kivra]\r\nMaxParallelTransfers=2\r\n"), std::string::npos);
}

}  // namespace
