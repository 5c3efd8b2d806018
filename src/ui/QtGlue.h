// What every window of the program shares with the Qt application.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>

class QAbstractButton;
class QAction;
class QFont;

// A UTF-8 text of the core as a Qt string.
[[nodiscard]] inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// Gives `object` its object name (by which tests, language files and the
// layout store find it) and returns it.
template <class T>
T* Named(T* object, const char* name) {
  object->setObjectName(QString::fromLatin1(name));
  return object;
}

// A colour number of the designs ($00BBGGRR) as a colour.
[[nodiscard]] inline QColor DesignColor(uint32_t bgr) {
  return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                static_cast<int>((bgr >> 16) & 0xFF));
}

// Makes queued Synchronize calls of worker threads run from the Qt event
// loop, also while a modal dialog is open. Call once, on the main thread,
// after the QApplication exists.
void InstallSynchronizeHook();

// Limits how often something that may change thousands of times a second is
// shown: Request runs `show` at once when the last run is an interval ago,
// else once when the interval is over, for every request made meanwhile. So
// the latest state always shows, at most one interval late.
class TShowThrottle : public QObject {
 public:
  // About 20 a second: smooth to the eye, negligible next to the work.
  static constexpr int DefaultIntervalMs = 50;

  explicit TShowThrottle(std::function<void()> show, QObject* parent = nullptr, int intervalMs = DefaultIntervalMs);
  void Request();
  // Drops a run that is waiting: what it would show has been replaced.
  void Cancel() { FPending = false; }

 private:
  void Tick();

  std::function<void()> FShow;
  QTimer FTimer;
  bool FPending = false;
};

// Installs the program's message dialogs as ShowConfirm and ShowInfo
// (SetMessageDialogs). Call once after the QApplication exists.
void InstallMessageDialogs();

// The font of the designs ("MS Sans Serif" with the GB2312 character set, or
// Tahoma) at `pixelHeight`: the installed CJK font, so the Chinese texts
// render and fit.
[[nodiscard]] QFont DesignFont(int pixelHeight, bool bold = false);

// Makes `button` run `action`, as a designed button with an action does: a
// click triggers the action, and the button shows the action's caption,
// hint, enabled state and visibility, now and whenever they change.
void LinkButtonToAction(QAbstractButton& button, QAction& action);

// The hint of an action as designed: Qt makes an action's tool tip from its
// caption when none was set, and that reads as no hint.
[[nodiscard]] QString ActionHint(const QAction& action);
