// The debug log window: a hidden tool window that receives every line of the
// debug log while it exists and shows the stamped lines in a read-only memo.
// Its memo's context menu keeps the window on top, changes the memo's font,
// clears the log and saves it to a text file.
//
// The program creates the one window at start-up, after the form-layout
// store is open and before the main form, with no owner, and keeps it hidden;
// it frees the window at exit after the last log line. Creating it restores
// its layout and its settings (VxDbgLog.ini in the application directory);
// closing a shown window hides it and stores both; destroying it stores
// nothing. Main thread only.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/LocalTime.h"
#include "support/uVxDbg.h"

class QAction;
class QMenu;
class QPlainTextEdit;
class TFormModel;
class TIniFile;
class TQtFormModel;

struct TVxDbgLogConfigRec {
  bool AutoScroll = true;
  bool OnTop = true;
};

// Restores and stores the window's position, size and state (the form-layout
// store's LoadFormConfig and SaveFormConfig with no excluded names). An empty
// function does nothing.
struct TFormLayoutHooks {
  std::function<void(TFormModel& form)> Load;
  std::function<void(TFormModel& form)> Save;
};

// What the save dialog is asked and what it answers.
struct TSaveDialogRequest {
  QString FileName;    // the name offered
  QString Filter;      // "description|pattern|description|pattern", as designed
  QString DefaultExt;  // without the dot; added by the window, not the dialog
};

// The platform's dialogs the window opens, owned by the window. Tests put
// their own in place so that nothing waits for a user.
struct TVxDbgLogDialogs {
  // The name the user chose as typed, or nullopt when the user cancelled.
  std::function<std::optional<QString>(QWidget& owner, const TSaveDialogRequest& request)> SaveFile;
  // The font the user chose, or nullopt when the user cancelled.
  std::function<std::optional<QFont>(QWidget& owner, const QFont& current)> ChooseFont;
};
// The platform's own save and font dialogs.
[[nodiscard]] TVxDbgLogDialogs PlatformLogDialogs();

class TVxDbgLogForm : public QWidget {
  Q_OBJECT
 public:
  explicit TVxDbgLogForm(TFormLayoutHooks layout = {}, TVxDbgLogDialogs dialogs = PlatformLogDialogs());
  ~TVxDbgLogForm() override;

  // The window's published properties ("TVxDbgLogForm"), registered with the
  // screen list for the window's life.
  [[nodiscard]] TQtFormModel& FormModel() const { return *FModel; }
  // The lines this window receives (the debug log's store while it lives).
  [[nodiscard]] TVxDbgLineStore& LineStore() { return FLines; }
  [[nodiscard]] const TVxDbgLogConfigRec& Config() const { return FConfig; }

  QPlainTextEdit* mmoLog;
  QMenu* pm1;
  QAction* N6;
  QAction* N3;
  QAction* N4;
  QAction* N1;
  QAction* N5;
  QObject* actlst1;
  QAction* actAutoScroll;
  QAction* actClear;
  QAction* actSaveToFile;
  QAction* actSetFont;
  QAction* actOnTop;

  static constexpr const char* SaveFilter = "日志文件(.log)|*.log|全部文件(*.*)|*.*";

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void FormCreate();
  void FormShow();
  void FormClose();

  void actAutoScrollExecute();
  void actClearExecute();
  void actSaveToFileExecute();
  void actSetFontExecute();
  void actOnTopExecute();

  void SetWindowTopMost(bool on);
  void LoadConfig();
  void SaveConfig();
  void LoadFontConfig();
  void SaveFontConfig();

  // Brings the memo in line with the store after each change of it.
  void MirrorLines();
  // The memo's font colour as the platform's colour number.
  void ApplyFontColor(int32_t color);

  TFormLayoutHooks FLayout;
  TVxDbgLogDialogs FDialogs;
  std::unique_ptr<TQtFormModel> FModel;
  std::unique_ptr<TIniFile> FIniFile;
  TVxDbgLogConfigRec FConfig;
  // What the font carries besides what a Qt font holds: kept as read so the
  // settings file keeps them.
  int32_t FFontCharSet;
  int32_t FFontColor;
  std::size_t FShownLines = 0;
  // Set while SetWindowTopMost shows the window again: that show is no new
  // showing of the window (a change of its flags had hidden it).
  bool FChangingBand = false;
  // Declared after the store: the log stops using the store before it goes.
  TVxDbgLineStore FLines;
  std::unique_ptr<TDbgLineStoreRegistration> FRegistration;
};

// The name the save dialog offers: "<computer>-yyyy-mm-dd hhmmss".
[[nodiscard]] std::string LogFileNameFor(const std::string& computerName, const platform::LocalTime& time);
// `fileName` with "." and `defaultExt` added when its name part has no
// extension, as the save dialog completes a typed name.
[[nodiscard]] QString WithDefaultExt(const QString& fileName, const QString& defaultExt);
// The memo's lines as the saved file holds them: each followed by CR LF.
[[nodiscard]] std::string LogFileText(const QPlainTextEdit& memo);
