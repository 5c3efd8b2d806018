/*
 * Drives the language support through real files in a temporary application directory. A test
 * writes Apps.ini, the language list and .lng files first and then creates a TMultipleLanguages,
 * since construction already reads them and chooses the language. From there the tests look up
 * texts, translate model forms, switch the language, or write a form's section back to a file and
 * compare bytes. One instance and the system language override are shared by the whole process, so
 * the fixture resets both around a test. The last part runs the language files from the source
 * tree through the same path.
 */
#include "support/uMultipleLanguages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// The section names are the language identifiers. ChineseBig5 is listed here, but the tests that
// use this list write no file for it, which gives them a listed language that cannot be loaded.
constexpr const char* kListAll =
    "[ChineseGB]\r\nName=GB\r\n[ChineseBig5]\r\nName=Big5\r\n[English]\r\nName=English\r\n";

// The reset runs before and after a test because the shared instance keeps the language and texts
// it has loaded; without it a test would see the files of the one before.
class Localisation : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMultipleLanguages();
    // Pins the system language, so that a test without Apps.ini gets English whatever the machine
    // is set to.
    SetSystemLanguageIdOverride(1033);
  }
  void TearDown() override {
    ResetMultipleLanguages();
    SetSystemLanguageIdOverride(0);
  }
  std::string Lng(const std::string& name) const { return app / ("Languages/" + name); }
  std::string AppsLanguage() const {
    return TIniFile(app / "Apps.ini").ReadString("Application", "Language", "<none>");
  }
  // Language list plus one file per language whose [General] Hello names the file.
  void WriteLanguages(const std::string& list, std::initializer_list<const char*> files) {
    // The list and the files are independent arguments: a language may be listed without a file,
    // which several tests rely on.
    WriteFile(Lng("Language.ini"), list);
    for (const char* f : files)
      WriteFile(Lng(std::string(f) + ".lng"), std::string("[General]\r\nHello=from ") + f + "\r\n");
  }

  // As a member it outlives TearDown, so the directory still exists while the shared instance is
  // being reset.
  testutil::TempAppDir app;
};

// Checks the order of choice: a non-blank Language in Apps.ini wins, otherwise the system language
// decides, with English for those that have no language of their own in the table.
TEST_F(Localisation, ConstructionChoosesTheLanguage) {
  struct Case {
    const char* name;
    const char* appsIni;  // nullptr: no Apps.ini
    bool languages;       // Languages/ with the list and ChineseGB, English files
    int systemLanguage;
    // Expected LanguageID(). It is empty when the chosen language was listed but had no file, as
    // with 1028.
    const char* languageId;
    const char* hello;
    // Expected entry in Apps.ini after construction. The choice is recorded even where nothing
    // could be loaded: 1028 leaves LanguageID() empty but writes ChineseBig5.
    const char* appsAfter;
  };
  // In the Klingon row Apps.ini overrides system language 2052; the identifier is not in the list,
  // so the texts come from English.lng while the identifier stays Klingon. The chinesegb row finds
  // ChineseGB.lng and keeps the spelling of Apps.ini.
  const Case cases[] = {
      {"no language directory", nullptr, false, 1033, "", "", "English"},
      {"2052 gives ChineseGB", nullptr, true, 2052, "ChineseGB", "from ChineseGB", "ChineseGB"},
      {"1028 gives ChineseBig5, its file missing", nullptr, true, 1028, "", "", "ChineseBig5"},
      {"other system language gives English", nullptr, true, 1031, "English", "from English", "English"},
      {"blank key takes the default", "[Application]\r\nLanguage=  \r\n", true, 2052, "ChineseGB", "from ChineseGB",
       "ChineseGB"},
      {"unlisted identifier loads English.lng", "[Application]\r\nLanguage=Klingon\r\n", true, 2052, "Klingon",
       "from English", "Klingon"},
      {"identifier in other letter case", "[Application]\r\nLanguage=chinesegb\r\n", true, 1033, "chinesegb",
       "from ChineseGB", "chinesegb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction writes Apps.ini, and a file left by the previous row would override this row's
    // system language.
    std::filesystem::remove_all(app.Path());
    std::filesystem::create_directories(app.Path());
    if (c.appsIni) WriteFile(app / "Apps.ini", c.appsIni);
    if (c.languages) WriteLanguages(kListAll, {"ChineseGB", "English"});
    SetSystemLanguageIdOverride(c.systemLanguage);

    TMultipleLanguages lng;
    EXPECT_EQ(lng.LanguageID(), c.languageId);
    EXPECT_EQ(lng.GetText("Hello"), c.hello);
    EXPECT_EQ(AppsLanguage(), c.appsAfter);
    // Where construction had to create Apps.ini, the whole file is compared, so an extra entry or
    // a different line ending fails too.
    if (!c.appsIni) {
      EXPECT_EQ(ReadFile(app / "Apps.ini"), std::string("[Application]\r\nLanguage=") + c.appsAfter + "\r\n");
    }
    // Counts the sections of the list, not the files: ChineseBig5 is included although its file is
    // missing.
    EXPECT_EQ(lng.Languages().size(), c.languages ? 3u : 0u);
  }
}

TEST_F(Localisation, FailedWriteOfAppsIniKeepsTheLanguageInUseAndIsLogged) {
  // The writers' lock beside Apps.ini cannot be taken: a directory in its
  // place, as in an installation this user may not change. The program
  // still speaks, in the language it chose; nothing is recorded.
  WriteLanguages(kListAll, {"ChineseGB", "English"});
  std::filesystem::create_directories(app / ".Apps.ini.lock");
  // The test creates no instance itself, so this first lookup has to load the language, and the
  // failing write of Apps.ini happens inside it.
  EXPECT_EQ(GetLngText("Hello"), "from English");
  EXPECT_FALSE(std::filesystem::exists(app / "Apps.ini"));
  bool logged = false;
  // SetUp does not empty the log, so the line is searched for by its text and file name instead of
  // being expected at a fixed place.
  for (const std::string& line : DbgLineStore().Lines())
    logged = logged || (line.find("写入设置失败：") != std::string::npos && line.find("Apps.ini") != std::string::npos);
  EXPECT_TRUE(logged) << "the failure is logged, naming the file";

  std::filesystem::remove(app / ".Apps.ini.lock");
  // The same instance writes again once the lock can be taken, so an earlier failure does not stop
  // later recording. The identifier has to differ from English, because setting the current one
  // does nothing.
  MultipleLanguages().SetLanguageID("ChineseGB");
  EXPECT_EQ(AppsLanguage(), "ChineseGB");
}

// A settings file that is there but cannot be used counts as missing: the
// construction goes on with the defaults and logs one line for it. An
// Apps.ini that cannot be read is left as it is.
TEST_F(Localisation, UnusableSettingsFilesGiveTheDefaultsAndAreLogged) {
  // Starts with valid content and then extends the file to 70 MiB. If the limit were ignored, the
  // lookup would give "big", which no row expects.
  const auto tooLarge = [](const std::string& path) {
    WriteFile(path, "[General]\r\nHello=big\r\n");
    std::filesystem::resize_file(path, 70u << 20);  // past the read limit; sparse, so cheap
  };
  const auto directory = [](const std::string& path) { std::filesystem::create_directories(path); };
  // One row puts a single unusable file into an otherwise complete installation and states what is
  // left of the language support.
  struct Case {
    const char* file;  // under the application directory
    std::function<void(const std::string&)> make;
    // The word that must follow the fixed prefix in the log line.
    const char* kind;
    const char* languageId;
    const char* hello;
    std::size_t languages;
  };
  // The rows differ in what is lost. Without Apps.ini system language 2052 decides. Without the
  // list ChineseGB counts as unlisted, so its texts come from English.lng. Without ChineseGB.lng
  // the language stays chosen but has no texts; there is no fallback to English.
  const Case cases[] = {
      {"Apps.ini", directory, "read-failed", "ChineseGB", "from ChineseGB", 3},
      {"Apps.ini", tooLarge, "read-failed", "ChineseGB", "from ChineseGB", 3},
      {"Languages/Language.ini", tooLarge, "read-failed", "ChineseGB", "from English", 0},
      {"Languages/ChineseGB.lng", tooLarge, "read-failed", "ChineseGB", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.kind);
    std::filesystem::remove_all(app.Path());
    std::filesystem::create_directories(app.Path());
    // The test asserts exactly one log line, so lines from the previous row must go first.
    ResetDebugLogForTests();
    SetSystemLanguageIdOverride(2052);
    WriteLanguages(kListAll, {"ChineseGB", "English"});
    const std::string path = app / c.file;
    // Clears the usable file that WriteLanguages may have put there; for Apps.ini there is nothing
    // to remove and the call just returns false.
    std::filesystem::remove(path);
    c.make(path);
    // Taken after the file was made unusable and before construction, so the later comparison
    // shows whether construction touched it.
    const auto before = platform::StatFile(path);

    const TMultipleLanguages lng;
    EXPECT_EQ(lng.LanguageID(), c.languageId);
    EXPECT_EQ(lng.GetText("Hello"), c.hello);
    EXPECT_EQ(lng.Languages().size(), c.languages);
    EXPECT_EQ(platform::StatFile(path), before) << "left as it was";
    // One line also means that an unreadable Apps.ini leads to no second message about a failed
    // write.
    ASSERT_EQ(DbgLineStore().Lines().size(), 1u);
    const std::string line = DbgLineStore().Lines()[0];
    // Cuts off the time stamp, which ends at the first "] ", because the real time varies from run
    // to run.
    const std::string text = line.substr(line.find("] ") + 2);
    EXPECT_TRUE(text.starts_with("读取设置失败：" + std::string(c.kind) + " \"" + path + "\"")) << text;
  }
}

TEST_F(Localisation, GetTextIgnoresLetterCaseAndKeepsTheTextAfterTheFirstEquals) {
  WriteFile(Lng("Language.ini"), "[English]\r\n");
  // The same key stands in [Other] first, so a lookup that ignored sections would return the wrong
  // text. "Equation=a=b" splits at the first equals sign only, and the quotes around "x y" are not
  // part of the value.
  WriteFile(Lng("English.lng"),
            "[Other]\r\nHello=wrong section\r\n"
            "[General]\r\nHello=Hi\r\nEquation=a=b\r\nQuoted=\"x y\"\r\nFmt=Downloading %s...\r\n");
  TMultipleLanguages lng;
  EXPECT_EQ(lng.GetText("HELLO"), "Hi");
  EXPECT_EQ(lng.GetText("equation"), "a=b");
  EXPECT_EQ(lng.GetText("Quoted"), "x y");
  EXPECT_EQ(Format(lng.GetText("Fmt").c_str(), "KivraUpdate.ini"), "Downloading KivraUpdate.ini...");
  // An unknown or empty identifier gives an empty text and no exception.
  EXPECT_EQ(lng.GetText("Missing"), "");
  EXPECT_EQ(lng.GetText(""), "");
}

// A form of the kinds of components TranslateForm meets.
class TTestForm : public TBasicForm {
 public:
  // The components cover the property kinds that translation treats differently: string, integer,
  // string list, Boolean and enumeration, plus a labelled edit whose label is an object of its
  // own. Boolean and enumeration values are published as their names.
  TTestForm() : TBasicForm("TTestForm", "TestForm", "Designed caption") {
    Publish(StringProp("Hint"), std::string("form hint"));
    lbl = &AddComponent("TLabel", "lblInfo");
    lbl->Publish(StringProp("Caption"), std::string("designed label"))
        .Publish(StringProp("Hint"), std::string(""))
        .Publish(IntegerProp("Tag"), int64_t{1})
        .Publish(BooleanProp("Visible"), std::string("True"));
    lst = &AddComponent("TListBox", "lstItems");
    lst->Publish(StringsProp("Items"), TStringList{"designed"});
    edt = &AddComponent("TLabeledEdit", "edtHost");
    edt->Publish(StringProp("Text"), std::string("")).AttachEditLabel("designed edit label");
    chk = &AddComponent("TCheckBox", "chkAuth");
    chk->Publish(StringProp("Caption"), std::string("designed check"))
        .Publish(BooleanProp("Checked"), std::string("True"))
        .Publish(EnumProp("State", "TCheckBoxState", {"cbUnchecked", "cbChecked", "cbGrayed"}),
                 std::string("cbChecked"));
  }
  // Counting both calls lets the tests check that a translation opens and closes one update, also
  // when it stops early.
  void BeginUpdate() override { ++begins; }
  void EndUpdate() override { ++ends; }
  // The label's text is not a property of the edit itself; it has to be read through the attached
  // label object.
  std::string EditLabelCaption() const { return PropValueToText(edt->EditLabel()->GetPropValue("Caption")); }

  // These point to components that the form holds, so they are valid only as long as the form.
  TBasicComponent *lbl, *lst, *edt, *chk;
  int begins = 0, ends = 0;
};

TEST_F(Localisation, TranslateFormAppliesEveryKindAndSkipsWhatItCannotPlace) {
  WriteFile(Lng("Language.ini"), "[English]\r\n");
  // A key is component.property. Component and property names ignore letter case (LBLINFO.caption
  // works), but the form's class name does not: ttestform.Caption would otherwise replace "New
  // caption". A valid entry stands last to show that skipped lines do not end the run.
  WriteFile(Lng("English.lng"),
            "[General]\r\nHello=Hi\r\n"
            "[TTestForm]\r\n"
            "TTestForm.Hint=New caption\r\n"  // the form's caption, whatever the property part
            "LBLINFO.caption=New label\r\n"
            "lblInfo.Tag=42\r\n"
            "lstItems.Items=one||two||three\r\n"
            "edtHost.EditLabel.Caption=Address:\r\n"
            "edtHost.Text=example.org\r\n"
            "lblMissing.Caption=nowhere\r\n"
            "lblInfo.NoSuchProperty=x\r\n"
            "lblInfo.Font.Name=Arial\r\n"
            "Caption=no component part\r\n"
            "chkAuth.Checked=False\r\n"
            "chkAuth.State=cbGrayed\r\n"
            "ttestform.Caption=not the class name\r\n"
            "chkAuth.Caption=Proxy requires authentication:\r\n");
  TMultipleLanguages lng;
  TTestForm form;
  // Entries for an unknown component or property, a nested path such as lblInfo.Font.Name, and
  // Boolean or enumeration properties are passed over and do not count as failure.
  EXPECT_TRUE(lng.TranslateForm(form));
  EXPECT_EQ(form.Caption(), "New caption");
  EXPECT_EQ(PropValueToText(form.GetPropValue("Hint")), "form hint");
  EXPECT_EQ(form.lbl->Str("Caption"), "New label");
  EXPECT_EQ(form.lbl->Int("Tag"), 42);
  EXPECT_EQ(form.lst->Lines("Items"), (TStringList{"one", "two", "three"}));
  EXPECT_EQ(form.EditLabelCaption(), "Address:");
  EXPECT_EQ(form.edt->Str("Text"), "example.org");
  EXPECT_EQ(form.chk->Str("Checked"), "True");
  EXPECT_EQ(form.chk->Str("State"), "cbChecked");
  EXPECT_EQ(form.chk->Str("Caption"), "Proxy requires authentication:");
  EXPECT_EQ(form.lbl->Str("Hint"), "");
  EXPECT_EQ(form.begins, 1);
  EXPECT_EQ(form.ends, 1);
}

// Unlike an entry that finds no target, one that finds its target but cannot be applied ends the
// translation with false. What was applied before it stays; nothing is rolled back.
TEST_F(Localisation, TranslateFormStopsAtTheFirstLineItCannotApply) {
  struct Case {
    const char* name;
    const char* badLine;
  };
  const Case cases[] = {
      {"value that is no integer", "lblInfo.Tag=4x2\r\n"},
      {"edit label on a component without one", "lstItems.EditLabel.Caption=x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared instance keeps the loaded file, so without this the second row would run against
    // the first row's text.
    ResetMultipleLanguages();
    WriteFile(Lng("Language.ini"), "[English]\r\n");
    // The bad line stands between good ones: the two entries before it must take effect, the two
    // after it must not.
    WriteFile(Lng("English.lng"), std::string("[TTestForm]\r\nlblInfo.Caption=before\r\nlstItems.Items=single\r\n") +
                                      c.badLine + "lblInfo.Hint=after\r\nTTestForm.Caption=after\r\n");
    TTestForm form;
    EXPECT_FALSE(MultipleLanguages().TranslateForm(form));
    EXPECT_EQ(form.lbl->Str("Caption"), "before");
    EXPECT_EQ(form.lst->Lines("Items"), TStringList{"single"});
    EXPECT_EQ(form.lbl->Str("Hint"), "");
    EXPECT_EQ(form.Caption(), "Designed caption");
    EXPECT_EQ(form.begins, 1);
    // EndUpdate must be called on the failing path as well; otherwise a form would stay in its
    // update state.
    EXPECT_EQ(form.ends, 1);
  }
}

TEST_F(Localisation, WithoutALanguageFileFormsKeepTheirDesign) {
  TMultipleLanguages lng;
  TTestForm form;
  // Having no texts is success, not failure, and the update is still opened and closed once.
  EXPECT_TRUE(lng.TranslateForm(form));
  EXPECT_EQ(form.Caption(), "Designed caption");
  EXPECT_EQ(form.lbl->Str("Caption"), "designed label");
  EXPECT_EQ(form.ends, 1);
}

TEST_F(Localisation, BuildLanguageFileWritesTheFormSectionInANewFile) {
  TTestForm form;
  form.lbl->Publish(StringProp("Text"), std::string("two\r\nlines"));
  // Entries follow the order in which the components were added. The list lstItems.Items, the
  // enumeration State and the form's own Hint give no line either, even though they are not empty.
  // "two\r\nlines" becomes "two lines", one blank for the pair.
  const std::string expected =
      "[TTestForm]\r\n"
      "TTestForm.Caption=Designed caption\r\n"
      "lblInfo.Caption=designed label\r\n"                 // empty Hint, integer Tag and Boolean Visible give no line
      "lblInfo.Text=two lines\r\n"                         // a line break would split the entry
      "edtHost.EditLabel.Caption=designed edit label\r\n"  // empty Text gives no line
      "chkAuth.Caption=designed check\r\n";
  const std::string file = app / "Built.lng";
  TMultipleLanguages lng;
  // The returned text is the section just written, which for a new file is the whole content.
  EXPECT_EQ(lng.BuildLanguageFile(file, form), expected);
  EXPECT_EQ(ReadFile(file), expected);

  // An empty edit label still gets its line, whereas an empty string property such as edtHost.Text
  // is left out.
  form.edt->EditLabel()->SetPropValue("Caption", std::string(""));
  EXPECT_NE(lng.BuildLanguageFile(app / "Empty.lng", form).find("edtHost.EditLabel.Caption=\r\n"), std::string::npos);
}

TEST_F(Localisation, BuildLanguageFileMovesTheFormSectionToTheEnd) {
  // The comment, the blank line, the spaces around the equals sign and the quotes are there to
  // show that everything outside the form's section is kept byte for byte.
  const std::string head = "; texts\r\n[General]\r\nHello=Hi\r\n\r\n";
  const std::string tail = "[Other]\r\nKey = \"quoted\"\r\nB=2";  // no final line break
  WriteFile(Lng("Language.ini"), "[English]\r\n");
  WriteFile(Lng("English.lng"), head + "[TTestForm]\r\nlblInfo.Caption=old\r\n" + tail);

  TMultipleLanguages lng;
  TTestForm form;
  form.lbl->SetPropValue("Caption", std::string("rebuilt label"));
  const std::string section = lng.BuildLanguageFile(Lng("English.lng"), form);
  // The old section is gone from the middle and the new one stands last. As the tail has no line
  // break, one is added; without it the header would be glued to the last entry as
  // "B=2[TTestForm]".
  EXPECT_EQ(ReadFile(Lng("English.lng")), head + tail + "\r\n" + section);

  // The rebuilt section translates a fresh form to the texts it was built from.
  TTestForm fresh;
  // The instance loaded the file while it still said "old", so building the section must also
  // bring its own texts up to date.
  EXPECT_TRUE(lng.TranslateForm(fresh));
  EXPECT_EQ(fresh.lbl->Str("Caption"), "rebuilt label");
}

TEST_F(Localisation, BuildLanguageFileKeepsAUtf16File) {
  // Works for ASCII only: each character is followed by a zero byte, so "H" becomes 48 00, which
  // is UTF-16 in little-endian order.
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    // The braces matter: they make a string of two characters, while parentheses would mean a
    // count of c zero bytes.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::string file = app / "Wide.lng";
  WriteFile(file, "\xFF\xFE" + utf16("[General]\r\nHello=Hi\r\n[TTestForm]\r\nlblInfo.Caption=old\r\n"));
  TMultipleLanguages lng;
  TTestForm form;
  const std::string section = lng.BuildLanguageFile(file, form);
  // The section comes back as narrow text but must be written in the file's own encoding, behind
  // the unchanged byte order mark.
  EXPECT_EQ(ReadFile(file), "\xFF\xFE" + utf16("[General]\r\nHello=Hi\r\n" + section));
  EXPECT_EQ(TIniFile(file).ReadString("TTestForm", "lblInfo.Caption", ""), "designed label");
}

TEST_F(Localisation, LanguageIdSetterSwitchesTextsFormsAndAppsIni) {
  WriteFile(app / "Apps.ini", "[Application]\r\nLanguage=English\r\n");
  WriteLanguages(kListAll + std::string("[Elvish]\r\n"), {"ChineseGB", "English"});
  // Replaces the file from WriteLanguages with one that also has a section for the form, so that a
  // switch can be seen on a caption.
  WriteFile(Lng("ChineseGB.lng"), "[General]\r\nHello=你好\r\n[TTestForm]\r\nTTestForm.Caption=测试\r\n");
  TMultipleLanguages lng;
  ASSERT_EQ(lng.LanguageID(), "English");

  TTestForm shown, closed;
  Screen().AddForm(&shown);
  {
    // This form is destroyed while on the screen list. It has to leave the list by then, or the
    // switch below would translate an object that no longer exists.
    TTestForm gone;
    Screen().AddForm(&gone);
  }
  lng.SetLanguageID("ChineseGB");
  EXPECT_EQ(lng.LanguageID(), "ChineseGB");
  EXPECT_EQ(lng.GetText("hello"), "你好");
  EXPECT_EQ(shown.Caption(), "测试");
  EXPECT_EQ(closed.Caption(), "Designed caption");  // not on the screen list
  EXPECT_EQ(AppsLanguage(), "ChineseGB");

  // A caption from outside the language file makes a repeated translation visible: it would turn
  // back into the text of the file.
  shown.SetCaption("changed");
  lng.SetLanguageID("ChineseGB");  // same identifier: nothing happens
  EXPECT_EQ(shown.Caption(), "changed");

  // Listed, but without a file: only the identifier changes; forms opened
  // later still get the language in force.
  lng.SetLanguageID("Elvish");
  EXPECT_EQ(lng.LanguageID(), "Elvish");
  EXPECT_EQ(lng.GetText("Hello"), "你好");
  TTestForm later;
  lng.TranslateForm(later);
  EXPECT_EQ(later.Caption(), "测试");
  EXPECT_EQ(shown.Caption(), "changed");
  // An identifier without a file is not recorded, so the next start does not pick a language that
  // cannot be loaded.
  EXPECT_EQ(AppsLanguage(), "ChineseGB");

  // Not listed: the file in use stays, is reloaded and applied again.
  lng.SetLanguageID("Klingon");
  // This differs from construction, where an unlisted identifier loads English.lng. Here it is
  // also written to Apps.ini, in contrast to Elvish.
  EXPECT_EQ(lng.LanguageFile(), Lng("ChineseGB.lng"));
  EXPECT_EQ(shown.Caption(), "测试");
  EXPECT_EQ(AppsLanguage(), "Klingon");
}

TEST_F(Localisation, GetLanguageInfoListsTheValuesOfALanguage) {
  WriteFile(Lng("Language.ini"),
            "[English]\r\nName=English\r\nNative = English (UK)\r\n; note\r\n[ChineseGB]\r\nName=简体中文\r\n");
  TMultipleLanguages lng;
  // The old entry shows that the list is replaced, not appended to; for an unknown language it
  // ends up empty.
  TStringList items{"stale"};
  lng.GetLanguageInfo("english", items);
  EXPECT_EQ(items, (TStringList{"English", "English (UK)"}));
  lng.GetLanguageInfo("Klingon", items);
  EXPECT_TRUE(items.empty());
}

// ---- the shipped language data ------------------------------------------------

const std::string kShipped = std::string(KIVRA_SOURCE_DIR) + "/data/Languages/";
// A name serves both as the section in Language.ini and as the stem of the .lng file.
const char* const kShippedLanguages[] = {"ChineseGB", "ChineseBig5", "English"};

// Every identifier that the program looks up.
const char* const kTextIds[] = {"DownloadingStrFmt",
                                "DownloadDoneStrFmt",
                                "GettingUpdateInfo",
                                "NeedUpdateTip",
                                "Btn_Update",
                                "ThisIsLastVersion",
                                "Btn_Finish",
                                "AllFilesDownloadDone",
                                "ASK_UpdateFirstExitApp",
                                "UpdateAtNextRun",
                                "CloseAppError",
                                "UpdatingLocalFiles",
                                "UpdateFinishTip",
                                "ErrorAtUpdateFile",
                                "UpdateFailueTip",
                                "ErrorAtDownloadTip",
                                "Btn_Exit",
                                "MustBeUpdate",
                                "AskUserCanUpdate",
                                "Btn_UpdateLocalFile",
                                "NotUseProxy",
                                "HttpProxy",
                                "Socks4Proxy",
                                "Socks5Proxy",
                                "ConnectProxySuccess",
                                "ConnectProxyFailue",
                                "BCYes",
                                "BCNo",
                                "BCOK",
                                "MTConfirmation",
                                "MTInformation"};

// Keeps only which keys stand in which section. Values and order are dropped, so translations of
// the same texts compare equal and a missing or surplus key does not.
std::map<std::string, std::set<std::string>> Keys(const std::string& file) {
  TIniFile ini(file);
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& section : ini.ReadSections())
    for (const auto& key : ini.ReadSection(section)) keys[section].insert(key);
  return keys;
}

// The two windows as the language files see them: labelled edits where the
// proxy dialog has them.
std::unique_ptr<TBasicForm> ModelOfWindow(const std::string& className, const std::set<std::string>& keys) {
  // The form's name is its class name without the leading T, so TProxyOptionForm gives
  // ProxyOptionForm.
  auto form = std::make_unique<TBasicForm>(className, className.substr(1));
  std::set<std::string> made;
  for (const auto& key : keys) {
    // Takes the part before the first dot: "edtHost.EditLabel.Caption" gives "edtHost".
    const std::string component = key.substr(0, key.find('.'));
    // Several keys may name one component, which must be added only once; keys under the class
    // name belong to the form itself.
    if (component == className || !made.insert(component).second) continue;
    auto& c = form->AddComponent(component.starts_with("edt") ? "TLabeledEdit" : "TLabel", component);
    c.Publish(StringProp("Caption"), std::string("designed"));
    if (component.starts_with("edt")) c.AttachEditLabel("designed");
  }
  return form;
}

TEST_F(Localisation, ShippedLanguagesHoldEveryTextAndLoad) {
  const auto reference = Keys(kShipped + "ChineseGB.lng");
  // A missing [General] section makes at() throw, which fails the test as well.
  for (const char* id : kTextIds) EXPECT_TRUE(reference.at("General").contains(id)) << id;
  EXPECT_EQ(TIniFile(kShipped + "Language.ini").ReadSections(), (TStringList{"ChineseGB", "ChineseBig5", "English"}));

  for (const char* language : kShippedLanguages) {
    SCOPED_TRACE(language);
    const std::string file = kShipped + language + ".lng";
    const std::string bytes = ReadFile(file);
    EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF"));
    // Each LF must directly follow a CR. The check stops at the first one that does not, so a file
    // with LF endings gives one message instead of one per line.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
      }
    }
    EXPECT_EQ(Keys(file), reference);

    std::filesystem::remove_all(app.Path());
    std::filesystem::create_directories(app / "Languages");
    for (const auto& entry : std::filesystem::directory_iterator(kShipped))
      std::filesystem::copy_file(entry.path(), app / ("Languages/" + entry.path().filename().string()));
    // The language is named explicitly, because the fixture's system language would otherwise
    // choose English each time.
    WriteFile(app / "Apps.ini", std::string("[Application]\r\nLanguage=") + language + "\r\n");
    TMultipleLanguages lng;
    EXPECT_EQ(lng.LanguageID(), language);
    for (const char* id : kTextIds) EXPECT_FALSE(lng.GetText(id).empty()) << id;
    for (const char* id : {"DownloadingStrFmt", "DownloadDoneStrFmt"}) {
      const std::string text = lng.GetText(id);
      // These texts are format patterns with one argument, so another percent sign would be taken
      // for a placeholder. "a %s b" passes with both searches at 2; "50% of %s" fails with 2
      // against 7.
      EXPECT_EQ(text.find('%'), text.find("%s")) << id;
      EXPECT_EQ(text.find('%', text.find("%s") + 1), std::string::npos) << id;
    }
    for (const char* window : {"TKivraUpdateMainForm", "TProxyOptionForm"}) {
      auto form = ModelOfWindow(window, reference.at(window));
      EXPECT_TRUE(lng.TranslateForm(*form)) << window;
      EXPECT_NE(form->Caption(), "") << window;
      for (TComponentModel* c : form->Components()) {
        const auto* edit = c->EditLabel();
        // The model's captions all start as "designed", so one that still reads so has no caption
        // entry in the language file. For labelled edits the attached label is what counts.
        EXPECT_NE(PropValueToText(edit ? edit->GetPropValue("Caption") : c->GetPropValue("Caption")), "designed")
            << window << "." << c->Name();
      }
    }
  }
}

}  // namespace
