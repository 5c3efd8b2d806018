// The published-property model over a Qt window, so that the localisation
// (TranslateForm, BuildLanguageFile) and the form-layout store work on real
// windows.
//
// The form's components are the widgets and actions below the form that have
// an object name, in creation order, whatever widget is their visual parent.
// Each widget kind publishes the properties its designed counterpart had,
// under the same names and kinds: "Caption" (labels, buttons, check boxes,
// actions, the form), "Text" (edits), "Hint" (tool tips), "Checked",
// "Enabled", "Visible", "Lines" (multi-line texts, TStrings), "Items" (lists,
// TStrings), "Value" (spin boxes: integer, or float for a double spin box),
// "Date" and "Time" (date and time pickers, floats: days since 30 December
// 1899, the time of day as the fraction), "Left", "Top", "Width", "Height",
// and for the form also
// "WindowState" (wsNormal, wsMinimized, wsMaximized); a labelled edit exposes
// its buddy label as "EditLabel" (TBoundLabel). An action's caption is what
// the buttons that run it show.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/PropertyModel.h"

class QWidget;

class TQtFormModel : public TFormModel {
 public:
  // `className` is the window's class name as language files and the layout
  // store know it ("TKivraUpdateMainForm"). The model registers with Screen()
  // for its life; the form must outlive it.
  TQtFormModel(QWidget& form, std::string className);
  ~TQtFormModel() override;

  std::string ClassName() const override;
  std::string Name() const override;  // the form's object name
  std::vector<TPropInfo> PropList() const override;
  TPropValue GetPropValue(const std::string& name) const override;
  void SetPropValue(const std::string& name, const TPropValue& value) override;
  std::vector<TComponentModel*> Components() const override;
  void BeginUpdate() override;  // suspends repaints of the form
  void EndUpdate() override;

  [[nodiscard]] QWidget& Form() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};
