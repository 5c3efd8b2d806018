/*
 * Checks how a form's bounds, window state and selected component properties travel to an INI file
 * and back. TLayoutForm provides the form, and the fixture a store file in a temporary directory
 * plus the object that reads and writes it. Some tests save and inspect the file, others write it
 * by hand and inspect the form after loading. The two directions are not symmetrical: loading
 * ignores some keys that saving writes and accepts some that it does not.
 */
#include "support/uFormAutoConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "base/SysUtils.h"
#include "platform/Paths.h"
#include "support/uVxDbg.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

constexpr const char* kSection = "[Kivra.exe.LayoutForm]\r\n";

// A form with one component of each kind the store meets, designed at
// 10,20 sized 500x350.
class TLayoutForm : public TBasicForm {
 public:
  TLayoutForm() : TBasicForm("TLayoutForm", "LayoutForm", "Layout") {
    Publish(IntegerProp("Left"), int64_t{10})
        .Publish(IntegerProp("Top"), int64_t{20})
        .Publish(IntegerProp("Width"), int64_t{500})
        .Publish(IntegerProp("Height"), int64_t{350})
        .Publish(EnumProp("WindowState", "TWindowState", {"wsNormal", "wsMinimized", "wsMaximized"}),
                 std::string("wsNormal"));
    edt = &AddComponent("TEdit", "edtName");
    edt->Publish(IntegerProp("Width"), int64_t{121}).Publish(StringProp("Text"), std::string("designed"));
    chk = &AddComponent("TCheckBox", "chkAuth");
    chk->Publish(StringProp("Caption"), std::string("Auth")).Publish(BooleanProp("Checked"), std::string("False"));
    spn = &AddComponent("TSpinEdit", "spnCount");
    spn->Publish(IntegerProp("Value"), int64_t{3}).Publish({"Anchors", tkSet, "TAnchors", {}}, std::string("[akLeft]"));
    dtp = &AddComponent("TDateTimePicker", "dtpDay");
    dtp->Publish({"Date", tkFloat, "TDate", {}}, 45000.0).Publish({"Time", tkFloat, "TTime", {}}, 0.5);
    pnl = &AddComponent("TRzSizePanel", "pnlSide");
    pnl->Publish(IntegerProp("Width"), int64_t{150}).Publish(IntegerProp("Height"), int64_t{90});
    // Owned by the panel, not by the form: saving still writes its Text, but loading looks only at
    // the form's own components and skips it.
    inner = &pnl->AddComponent("TEdit", "edtInner");
    inner->Publish(StringProp("Text"), std::string("inner"));
    // The class name carries a leading blank and a trailing tab, yet saving must still treat it as
    // a splitter and write Position but not Width.
    spl = &AddComponent(" TRzSplitter\t", "splMain");
    spl->Publish(IntegerProp("Position"), int64_t{200}).Publish(IntegerProp("Width"), int64_t{640});
    // Checked of a plain TAction or TMenuItem is not saved, whereas the TMenuItemEx below does get
    // its line in the file.
    AddComponent("TAction", "actNext").Publish(BooleanProp("Checked"), std::string("True"));
    AddComponent("TMenuItem", "mnuLog").Publish(BooleanProp("Checked"), std::string("True"));
    AddComponent("TMenuItemEx", "mnuOwn").Publish(BooleanProp("Checked"), std::string("True"));
    // Without a name there is no component part for a key, so this edit must leave no trace in the
    // saved section.
    AddComponent("TEdit", "").Publish(StringProp("Text"), std::string("unnamed"));
  }

  int64_t Prop(const std::string& name) const {
    const TPropValue v = GetPropValue(name);
    return std::get<int64_t>(v);
  }
  std::string State() const { return PropValueToText(GetPropValue("WindowState")); }

  TBasicComponent *edt, *chk, *spn, *dtp, *pnl, *inner, *spl;
};

// The member app is declared before config, so it is built first and destroyed last, and the
// directory outlives the store object. Config() creates that object on first use and returns the
// same one afterwards, so tests that rewrite the file between loads also prove that a load reads
// it anew.
class FormLayoutStore : public ::testing::Test {
 protected:
  std::string Store() const { return app / "fac.dat"; }
  TFormAutoConfig& Config() {
    if (!config) config = std::make_unique<TFormAutoConfig>(Store(), "Kivra.exe");
    return *config;
  }

  testutil::TempAppDir app;
  std::unique_ptr<TFormAutoConfig> config;
};

// Comparing the whole file fixes key order, number format and line ends as well as the choice of
// properties. WindowState is stored as its ordinal, so wsMinimized becomes 1, and 45000.0 is
// written without a fraction. SPNCOUNT leaves out spnCount, so exclusion ignores letter case.
TEST_F(FormLayoutStore, SaveWritesTheBoundsStateAndTheSelectedProperties) {
  TLayoutForm form;
  form.SetPropValue("WindowState", std::string("wsMinimized"));
  form.edt->SetPropValue("Text", std::string("a=b;c"));
  Config().SaveFormConfig(form, {"SPNCOUNT"});
  EXPECT_EQ(ReadFile(Store()), std::string(kSection) +
                                   "Left=10\r\nTop=20\r\nWidth=500\r\nHeight=350\r\nWindowState=1\r\n"
                                   "edtName.Text=a=b;c\r\n"
                                   "chkAuth.Checked=False\r\n"
                                   "dtpDay.Date=45000\r\n"
                                   "dtpDay.Time=0.5\r\n"
                                   "pnlSide.Width=150\r\n"
                                   "pnlSide.Height=90\r\n"
                                   "edtInner.Text=inner\r\n"
                                   "splMain.Position=200\r\n"
                                   "mnuOwn.Checked=True\r\n");

  // Without the exclusion the spin edit's value is written, its set is not.
  Config().SaveFormConfig(form);
  TIniFile ini(Store());
  EXPECT_EQ(ini.ReadString("Kivra.exe.LayoutForm", "spnCount.Value", "<none>"), "3");
  EXPECT_FALSE(ini.ValueExists("Kivra.exe.LayoutForm", "spnCount.Anchors"));
}

// The stored state decides whether the bounds count. States 1 and 2 both give a maximized window
// with its designed bounds, so a form saved minimized does not come back minimized. With 0, or a
// state that is absent or invalid, the bounds are applied one by one: an absent key keeps the
// designed value, while a present one that is no integer gives 0, 0, 400 or 300 for left, top,
// width and height. 0x20 is read as hexadecimal, hence 32.
TEST_F(FormLayoutStore, LoadRestoresTheWindowByItsState) {
  struct Case {
    const char* name;
    const char* keys;
    const char* state;
    int64_t left, top, width, height;
  } cases[] = {
      {"no section", "", "wsNormal", 10, 20, 500, 350},
      {"only WindowState 2", "WindowState=2\r\n", "wsMaximized", 10, 20, 500, 350},
      {"stored minimized", "Left=1\r\nTop=2\r\nWidth=3\r\nHeight=4\r\nWindowState=1\r\n", "wsMaximized", 10, 20, 500,
       350},
      {"maximized keeps the bounds", "Left=1\r\nWidth=3\r\nWindowState=2\r\n", "wsMaximized", 10, 20, 500, 350},
      {"normal, all bounds", "Left=-5\r\nTop=0x20\r\nWidth=640\r\nHeight=480\r\nWindowState=0\r\n", "wsNormal", -5, 32,
       640, 480},
      {"absent keys keep the designed bounds", "Top=7\r\n", "wsNormal", 10, 7, 500, 350},
      {"values that are no integers", "Left=x\r\nTop=\r\nWidth=wide\r\nHeight=1.5\r\n", "wsNormal", 0, 0, 400, 300},
      {"WindowState no integer", "WindowState=max\r\nWidth=600\r\n", "wsNormal", 10, 20, 600, 350},
      {"WindowState above the range", "WindowState=7\r\nWidth=600\r\n", "wsNormal", 10, 20, 600, 350},
      {"WindowState below the range", "WindowState=-1\r\nWidth=600\r\n", "wsNormal", 10, 20, 600, 350},
      {"keys in other letter case", "windowstate=0\r\nWIDTH=601\r\n", "wsNormal", 10, 20, 601, 350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another executable's section follows with a minimized state and Left=99; these would show in
    // the results if the load matched the form name alone or ran past its own section.
    WriteFile(Store(), std::string(kSection) + c.keys + "[Other.exe.LayoutForm]\r\nWindowState=1\r\nLeft=99\r\n");
    TLayoutForm form;
    Config().LoadFormConfig(form);
    EXPECT_EQ(form.State(), c.state);
    EXPECT_EQ(form.Prop("Left"), c.left);
    EXPECT_EQ(form.Prop("Top"), c.top);
    EXPECT_EQ(form.Prop("Width"), c.width);
    EXPECT_EQ(form.Prop("Height"), c.height);
  }
}

// The keys in the file drive the load: one that names an existing component and property is
// applied, even edtName.Width, which saving does not write. Keys that match nothing, such as
// edtName.Text.X, are passed over without an error.
TEST_F(FormLayoutStore, LoadAppliesComponentKeysTheFormOwnsDirectly) {
  struct Case {
    const char* name;
    const char* key;  // applied after the marker chkAuth.Checked=True
    TStringList excluded;
    const char* edtText;
    int64_t edtWidth;
  } cases[] = {
      {"a string", "edtName.Text=restored", {}, "restored", 121},
      {"names in other letter case", "EDTNAME.text=restored", {}, "restored", 121},
      {"any property, not only the saved ones", "edtName.Width=77", {}, "designed", 77},
      {"excluded in other letter case", "edtName.Text=restored", {"EdtName"}, "designed", 121},
      {"unknown component", "edtOther.Text=restored", {}, "designed", 121},
      {"unknown property", "edtName.Caption=restored", {}, "designed", 121},
      {"dotted property part", "edtName.Text.X=restored", {}, "designed", 121},
      {"a component owned by a panel", "edtInner.Text=restored", {}, "designed", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Store(), std::string(kSection) + "chkAuth.Checked=true\r\n" + c.key + "\r\nspnCount.Value=9\r\n");
    TLayoutForm form;
    Config().LoadFormConfig(form, c.excluded);
    EXPECT_EQ(form.chk->Str("Checked"), "True");
    EXPECT_EQ(form.edt->Str("Text"), c.edtText);
    EXPECT_EQ(form.edt->Int("Width"), c.edtWidth);
    EXPECT_EQ(form.inner->Str("Text"), "inner");
    EXPECT_EQ(form.spn->Int("Value"), 9);  // the key after a skipped one still applies
  }
}

// Keys are applied in file order with no rollback: Width and edtName.Text before the bad key stay
// changed, and splMain.Position after it keeps 200 instead of taking 5. Unlike the form's bounds,
// which fall back to a default, a component value that does not convert raises EConvertError to
// the caller.
TEST_F(FormLayoutStore, ValueThatDoesNotConvertStopsTheLoad) {
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"spnCount.Value=three", "'three' is not a valid integer value"},
      {"dtpDay.Date=1,5", "'1,5' is not a valid floating point value"},
      {"chkAuth.Checked=Yes", "Invalid property value for Checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    WriteFile(Store(),
              std::string(kSection) + "Width=640\r\nedtName.Text=before\r\n" + c.key + "\r\nsplMain.Position=5\r\n");
    TLayoutForm form;
    try {
      Config().LoadFormConfig(form);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(form.Prop("Width"), 640);
    EXPECT_EQ(form.edt->Str("Text"), "before");
    EXPECT_EQ(form.spl->Int("Position"), 200);
  }
}

TEST_F(FormLayoutStore, SavedLayoutComesBackOnAnotherInstanceOfTheForm) {
  TLayoutForm saved;
  saved.SetPropValue("Left", int64_t{-30});
  saved.SetPropValue("Width", int64_t{777});
  saved.edt->SetPropValue("Text", std::string("中文 text"));
  saved.chk->SetPropValue("Checked", std::string("True"));
  saved.spn->SetPropValue("Value", int64_t{-4});
  saved.dtp->SetPropValue("Date", 45123.0);
  // 0.1 has no exact binary form, so the exact comparison below holds only if the saved text
  // carries enough digits to give the same double back.
  saved.dtp->SetPropValue("Time", 0.1);
  saved.spl->SetPropValue("Position", int64_t{321});
  Config().SaveFormConfig(saved);

  TLayoutForm form;
  // A second store object on the same file, so the values must come from disk and not from
  // anything the first object holds.
  TFormAutoConfig(Store(), "Kivra.exe").LoadFormConfig(form);
  EXPECT_EQ(form.Prop("Left"), -30);
  EXPECT_EQ(form.Prop("Width"), 777);
  EXPECT_EQ(form.edt->Str("Text"), "中文 text");
  EXPECT_EQ(form.chk->Str("Checked"), "True");
  EXPECT_EQ(form.spn->Int("Value"), -4);
  EXPECT_EQ(std::get<double>(form.dtp->GetPropValue("Date")), 45123.0);
  EXPECT_EQ(std::get<double>(form.dtp->GetPropValue("Time")), 0.1);
  EXPECT_EQ(form.spl->Int("Position"), 321);

  // Another executable name keeps a layout of its own.
  TLayoutForm other;
  TFormAutoConfig(Store(), "KivraUpdate_.exe").LoadFormConfig(other);
  EXPECT_EQ(other.Prop("Width"), 500);
}

TEST_F(FormLayoutStore, ProcessWideStoreIsFacDatInTheApplicationDirectory) {
  const std::string section = platform::ExtractFileName(platform::ExecutablePath()) + ".LayoutForm";
  TLayoutForm form;
  LoadFormConfig(form);  // reading creates nothing
  EXPECT_FALSE(std::filesystem::exists(Store()));

  SaveFormConfig(form);
  EXPECT_EQ(FormAutoConfig().FileName(), Store());
  EXPECT_EQ(TIniFile(Store()).ReadString(section, "Width", ""), "500");

  // Changed through a separate TIniFile, so the next load must pick up 640 from disk and not the
  // 500 saved before.
  TIniFile(Store()).WriteString(section, "Width", "640");
  LoadFormConfig(form);
  EXPECT_EQ(form.Prop("Width"), 640);
}

// A store that is there but cannot be used restores nothing and stops
// nothing: the window keeps its designed layout, and the log says why.
TEST_F(FormLayoutStore, UnusableStoreRestoresNothingAndIsLogged) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"read-failed",
       [&] {
         WriteFile(Store(), std::string(kSection) + "WindowState=2\r\nWidth=640\r\nedtName.Text=stored\r\n");
         // Growing the file leaves its valid first lines in place, so a load that used just the
         // beginning would show up as a maximized form with the text "stored".
         std::filesystem::resize_file(Store(), 70u << 20);  // past the read limit; sparse, so cheap
       }},
      {"read-failed", [&] { std::filesystem::create_directories(Store()); }},
  };
  for (const auto& [kind, make] : cases) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all(Store());
    // Log lines outlast a case, so they are cleared here for the count of one below to hold.
    ResetDebugLogForTests();
    make();
    TLayoutForm form;
    // 510 differs from both the designed 500 and the stored 640, which shows that a failed load
    // keeps the current value and does not reset it.
    form.SetPropValue("Width", int64_t{510});
    Config().LoadFormConfig(form);
    EXPECT_EQ(form.State(), "wsNormal");
    EXPECT_EQ(form.Prop("Width"), 510);
    EXPECT_EQ(PropValueToText(form.edt->GetPropValue("Text")), "designed");
    ASSERT_EQ(DbgLineStore().Lines().size(), 1u);
    const std::string line = DbgLineStore().Lines()[0];
    const std::string text = line.substr(line.find("] ") + 2);
    EXPECT_TRUE(text.starts_with("读取设置失败：" + std::string(kind) + " \"" + Store() + "\"")) << text;
  }
}

// Saving, unlike loading, reports an unusable store to the caller, since carrying on silently
// would lose the layout unnoticed.
TEST_F(FormLayoutStore, FailedWriteNamesTheStore) {
  std::filesystem::create_directories(Store());  // a directory where the file belongs
  TLayoutForm form;
  try {
    Config().SaveFormConfig(form);
    FAIL() << "no error";
  } catch (const EIniFileException& e) {
    EXPECT_NE(std::string(e.what()).find(Store()), std::string::npos) << e.what();
  }
}

}  // namespace
