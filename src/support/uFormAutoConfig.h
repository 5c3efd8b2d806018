// Form layout store: a form's position, size and window state, and the
// values of chosen properties of its components, kept in an INI file
// ("fac.dat" in the application directory) and put back later.
//
// Section: the executable's file name, ".", the form's component name
// ("KivraUpdate.exe.VxDbgLogForm"), so that a copy of the program running
// under another name keeps layouts of its own. Keys:
//   Left, Top, Width, Height   the form's outer bounds, decimal
//   WindowState                0 normal, 1 minimized, 2 maximized
//   <component>.<property>     a property value as text: integers in decimal,
//                              enumerations by identifier ("True"), strings
//                              unchanged, floats in the default number format
//
// The form publishes "Left", "Top", "Width", "Height" (integers) and
// "WindowState" (the enumeration wsNormal, wsMinimized, wsMaximized), as
// every TFormModel does. Main thread only.
#pragma once

#include <string>

#include "base/Classes.h"
#include "base/IniFiles.h"
#include "base/PropertyModel.h"

class TFormAutoConfig {
 public:
  // The store is the INI file `fileName`; it need not exist (every value is
  // then absent) and is created by the first save. `exeName` is the file
  // name that sections begin with; "" takes the running executable's.
  explicit TFormAutoConfig(std::string fileName, std::string exeName = "");
  TFormAutoConfig(const TFormAutoConfig&) = delete;
  TFormAutoConfig& operator=(const TFormAutoConfig&) = delete;

  [[nodiscard]] const std::string& FileName() const { return FIni.FileName(); }
  // "<exeName>.<form name>".
  [[nodiscard]] std::string SectionOf(const TFormModel& AForm) const;

  // Writes the form's bounds and state, then for every component at any
  // depth (each owner before what it owns) that is no "TAction" or
  // "TMenuItem" (exact class names) and whose name is not in Excluded
  // (letter case ignored), the properties that the name tables select:
  // "Text", "Checked", "Value", "Date", "Time" on any class, and "Width",
  // "Height" of "TRzSizePanel" and "Position" of "TRzSplitter"; never
  // properties of kind set, class or method, never of an unnamed component.
  // A failed write throws EIniFileException naming the file.
  void SaveFormConfig(TFormModel& AForm, const TStringList& Excluded = {});

  // Sets the form's window state from "WindowState" (absent or no integer:
  // normal; a number outside 0..2, which no save writes: normal too). In the
  // normal state the bounds present in the section are applied (a value that
  // is no integer: Left and Top 0, Width 400, Height 300); a form stored
  // minimized comes back maximized, and a maximized one keeps its bounds.
  // Then every "<component>.<property>" key in file order, whatever the name
  // tables say, is applied to the component of that name that the form owns
  // directly, when it has the property with a kind that can take text:
  // integer, enumeration, float or string (short, ANSI, Unicode). Keys for
  // other components, properties or kinds, and for names in Excluded, are
  // skipped. A value that does not convert for its property throws
  // EConvertError; the keys after it are not applied. A store that exists
  // but cannot be used (too large, unreadable) restores nothing and logs
  // one line "读取设置失败：<failure>".
  void LoadFormConfig(TFormModel& AForm, const TStringList& Excluded = {});

 private:
  TIniFile FIni;
  std::string FExeName;
};

// The process-wide store on "fac.dat" in the application directory, opened
// on first use. The program opens it at start-up, before any window that
// restores its layout is created.
[[nodiscard]] TFormAutoConfig& FormAutoConfig();
// Drops the process-wide store; the next use opens it anew (tests, after the
// application directory changed).
void ResetFormAutoConfig();

// The process-wide store's SaveFormConfig and LoadFormConfig.
void SaveFormConfig(TFormModel& AForm, const TStringList& Excluded = {});
void LoadFormConfig(TFormModel& AForm, const TStringList& Excluded = {});
