// The layout store applied to real windows through the Qt property model.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QWidget>

#include <memory>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "support/uFormAutoConfig.h"
#include "testlib/TempAppDir.h"
#include "testlib/TestUtil.h"
#include "ui/QtPropertyModel.h"

namespace {

// The application name given to Store(), a dot and the form's object name; changing either one
// breaks the reads below.
constexpr const char* kSection = "KivraUpdate.exe.LogWindow";

// A window with a value of each kind the store keeps, and an action that it
// never keeps.
struct TLogWindow {
  // Owns the widgets and the action that the raw pointers below refer to. It is declared before
  // model so that it is destroyed after it.
  QWidget form;
  QLineEdit* edtFind;
  QCheckBox* chkWrap;
  QSpinBox* speLines;
  QDoubleSpinBox* speZoom;
  QDateTimeEdit* dtpSince;
  QAction* actPause;
  // This initialiser runs before the constructor body, so the model is made while the form has
  // neither a name nor children and has to find both later.
  TQtFormModel model{form, "TLogWindow"};

  TLogWindow() {
    form.setObjectName(QStringLiteral("LogWindow"));
    form.setGeometry(40, 50, 320, 200);
    edtFind = new QLineEdit(&form);
    edtFind->setObjectName(QStringLiteral("edtFind"));
    chkWrap = new QCheckBox(QStringLiteral("Wrap"), &form);
    chkWrap->setObjectName(QStringLiteral("chkWrap"));
    speLines = new QSpinBox(&form);
    speLines->setObjectName(QStringLiteral("speLines"));
    // A spin box clamps to its range; the default maximum of 99 would turn the 5000 of the round
    // trip into 99.
    speLines->setRange(0, 100000);
    speZoom = new QDoubleSpinBox(&form);
    speZoom->setObjectName(QStringLiteral("speZoom"));
    speZoom->setDecimals(2);
    dtpSince = new QDateTimeEdit(&form);
    dtpSince->setObjectName(QStringLiteral("dtpSince"));
    actPause = new QAction(QStringLiteral("Pause"), &form);
    actPause->setObjectName(QStringLiteral("actPause"));
    actPause->setCheckable(true);
    form.addAction(actPause);
  }
};

class QtFormLayout : public ::testing::Test {
 protected:
  // Each call builds a new store on the same file, so a loaded value has come through fac.dat and
  // not from the memory of the store that saved it.
  std::unique_ptr<TFormAutoConfig> Store() const {
    return std::make_unique<TFormAutoConfig>(app / "fac.dat", "KivraUpdate.exe");
  }
  testutil::TempAppDir app;
};

TEST_F(QtFormLayout, GeometryAndValuesOfAWindowRoundTrip) {
  QRect frame;
  {
    TLogWindow w;
    w.form.show();
    w.form.setGeometry(70, 80, 410, 260);
    // The file is expected to hold the frame, decoration included, so it is compared with this
    // rectangle and not with the 70 and 410 set above.
    frame = w.form.frameGeometry();
    w.edtFind->setText(QStringLiteral("下载 failed"));
    w.chkWrap->setChecked(true);
    w.speLines->setValue(5000);
    w.speZoom->setValue(1.25);
    w.dtpSince->setDateTime(QDateTime(QDate(2024, 3, 1), QTime(18, 0)));
    w.actPause->setChecked(true);
    Store()->SaveFormConfig(w.model);
  }
  TIniFile ini(app / "fac.dat");
  EXPECT_EQ(ini.ReadString(kSection, "Left", ""), std::to_string(frame.left()));
  EXPECT_EQ(ini.ReadString(kSection, "Width", ""), std::to_string(frame.width()));
  EXPECT_EQ(ini.ReadString(kSection, "WindowState", ""), "0");
  // Dates are day counts in which 2000-01-01 is 36526; 1 March 2024 comes 8826 days later, at
  // 45352. The time is a fraction of a day: 18:00 is 18/24 = 0.75.
  EXPECT_EQ(ini.ReadString(kSection, "dtpSince.Date", ""), "45352");
  EXPECT_EQ(ini.ReadString(kSection, "dtpSince.Time", ""), "0.75");
  EXPECT_FALSE(ini.ValueExists(kSection, "actPause.Checked"));

  TLogWindow w;
  Store()->LoadFormConfig(w.model);
  w.form.show();
  EXPECT_EQ(w.form.windowState(), Qt::WindowNoState);
  // Restored before the window is shown, as a window restores its layout
  // while it is built; the frame comes back where and as large as it was.
  EXPECT_EQ(w.form.frameGeometry(), frame);
  EXPECT_EQ(w.form.geometry(), QRect(70, 80, 410, 260));
  EXPECT_EQ(w.edtFind->text(), QStringLiteral("下载 failed"));
  EXPECT_TRUE(w.chkWrap->isChecked());
  EXPECT_EQ(w.speLines->value(), 5000);
  EXPECT_DOUBLE_EQ(w.speZoom->value(), 1.25);
  EXPECT_EQ(w.dtpSince->dateTime(), QDateTime(QDate(2024, 3, 1), QTime(18, 0)));
  // The action was checked when the first window was saved, so an unchecked one here shows that
  // its state was not carried over.
  EXPECT_FALSE(w.actPause->isChecked());
}

TEST_F(QtFormLayout, WindowStateComesBackOnARealWindow) {
  struct Case {
    const char* name;
    Qt::WindowState saved;
    Qt::WindowState restored;
  } cases[] = {
      {"maximized", Qt::WindowMaximized, Qt::WindowMaximized},
      {"minimized comes back maximized", Qt::WindowMinimized, Qt::WindowMaximized},
      {"normal", Qt::WindowNoState, Qt::WindowNoState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope destroys the saving window first, so the second window of the same name
      // starts from its defaults.
      TLogWindow w;
      w.form.setWindowState(c.saved);
      Store()->SaveFormConfig(w.model);
    }
    TLogWindow w;
    Store()->LoadFormConfig(w.model);
    // The mask leaves out other state bits, such as the one for an active window, which would
    // upset the comparison.
    EXPECT_EQ(w.form.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized), c.restored);
    w.form.show();
    EXPECT_EQ(w.form.isMaximized(), c.restored == Qt::WindowMaximized);
  }
}

TEST_F(QtFormLayout, PickerDateAndTimeAreSetApart) {
  TLogWindow w;
  w.dtpSince->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(6, 0)));
  TComponentModel* dtp = w.model.FindComponent("dtpSince");
  ASSERT_NE(dtp, nullptr);
  EXPECT_EQ(dtp->ClassName(), "TDateTimePicker");
  EXPECT_EQ(dtp->FindPropInfo("Date")->Kind, tkFloat);
  EXPECT_DOUBLE_EQ(std::get<double>(dtp->GetPropValue("Date")), 36526.0);
  EXPECT_DOUBLE_EQ(std::get<double>(dtp->GetPropValue("Time")), 0.25);

  // The whole part, 45352, becomes 1 March 2024; the 0.9, which would be 21:36, is dropped and
  // 06:00 stays.
  dtp->SetPropValue("Date", 45352.9);  // the fraction of a date is not its time
  EXPECT_EQ(w.dtpSince->dateTime(), QDateTime(QDate(2024, 3, 1), QTime(6, 0)));
  // Here the fraction counts: 0.5 is 12:00, and the 7 whole days leave the date alone.
  dtp->SetPropValue("Time", 7.5);  // nor are the whole days of a time its date
  EXPECT_EQ(w.dtpSince->dateTime(), QDateTime(QDate(2024, 3, 1), QTime(12, 0)));
  // An integer is accepted for this floating-point property, while text is refused below even when
  // it reads as a number.
  dtp->SetPropValue("Date", int64_t{36526});
  EXPECT_EQ(w.dtpSince->date(), QDate(2000, 1, 1));
  EXPECT_THROW(dtp->SetPropValue("Time", std::string("0.5")), EConvertError);
}

}  // namespace
