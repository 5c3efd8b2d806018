// Localisation: texts by identifier from the language file in use, and
// translation of forms from their section of that file.
//
// Files, all under the application directory:
//   Apps.ini                 [Application] Language = the chosen language identifier
//   Languages/Language.ini   the language list: one section per known identifier,
//                            its values describe the language
//   Languages/<id>.lng       the language file: [General] id=text, and one section
//                            per form class: "<FormClass>.Caption", "<component>.<property>",
//                            "<component>.EditLabel.Caption"
// Missing files, sections or keys are no error: texts come back empty and
// forms keep their designed texts. A settings file that is there but cannot
// be used (too large, unreadable) at construction counts as missing, and the
// debug log gets one line "读取设置失败：<failure>" for it; an unusable
// Apps.ini is not rewritten.
#pragma once

#include <string>

#include "base/Classes.h"
#include "base/PropertyModel.h"

class TMultipleLanguages : public TObject {
 public:
  // Reads the language list and Apps.ini (writing the system default
  // language there when the key is blank) and loads the text table.
  // Throws EIniFileException when Apps.ini cannot be written.
  TMultipleLanguages();

  // Identifier of the language whose file is loaded; "" until one was loaded.
  [[nodiscard]] const std::string& LanguageID() const { return FLanguageID; }
  // Switches the language: reloads the text table, translates every form of
  // the screen list and records the choice in Apps.ini (EIniFileException
  // when that fails). Nothing changes but the identifier when the language
  // file does not exist.
  void SetLanguageID(const std::string& value);
  // Section names of the language list, in file order.
  [[nodiscard]] const TStringList& Languages() const { return FLanguages; }
  // Full path of the language file in use.
  [[nodiscard]] const std::string& LanguageFile() const { return FLanguageFile; }

  // The text of that identifier (letter case ignored), or "".
  [[nodiscard]] std::string GetText(const std::string& AID) const;

  // Applies the form's section of the language file to the form. Stops at
  // the first line that cannot be applied (a value that is no integer for an
  // integer property, "EditLabel.Caption" on a component without an attached
  // label) and returns false; what was applied before stays.
  bool TranslateForm(TFormModel& AForm);

  // The values of the language's section of the language list, in file order.
  void GetLanguageInfo(const std::string& LanguageID, TStringList& MenuItems) const;

  // Writes the form's section, made from its current texts, at the end of
  // ALanguageFile (replacing the section if present; other sections are left
  // as they are). Returns the section's lines, each followed by CR LF.
  std::string BuildLanguageFile(const std::string& ALanguageFile, TFormModel& AForm);

 private:
  void LoadTextTable();

  std::string FLanguageID;
  std::string FLanguageFile;
  std::string FLanguageFileDir;
  std::string FLngConfigFileName;
  TStringList FMultipleLanguageValues;  // "id=text" lines of [General]
  TStringList FLanguages;
};

// The one localisation object, created on first use. When the construction
// fails, its error propagates and the next call tries again.
[[nodiscard]] TMultipleLanguages& MultipleLanguages();
// Drops the object so the next MultipleLanguages() builds it anew (tests).
void ResetMultipleLanguages();
// Replaces the system's default language id (2052, 1028, ...) in the choice
// of a default language; 0 restores the system's own.
void SetSystemLanguageIdOverride(int languageId);

// The text for an identifier from the language file in use; "" when none.
[[nodiscard]] std::string GetLngText(const std::string& id);
