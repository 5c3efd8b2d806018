// What the one working instance needs from the Qt application: coming
// forward when a later start asks, and ending through its windows' close
// path when the system asks it to terminate.
#pragma once

#include <QObject>
#include <memory>

class QWidget;
namespace platform {
class TerminationWatch;
}  // namespace platform

// Restores `mainWindow` when it is minimised and brings forward the window
// the user last worked in (an open modal dialog, else the main window) when
// it is visible and enabled. Logs that another start asked for it.
void RestoreAndBringForward(QWidget& mainWindow);

// Emits Requested() on the main thread's event loop for every termination
// request that arrived since the last one (several at once give one signal),
// also for those that came before the watcher existed. Needs
// platform::InstallTerminationRequests() to have succeeded; otherwise it
// never emits.
class TTerminationWatcher : public QObject {
  Q_OBJECT

 public:
  explicit TTerminationWatcher(QObject* parent = nullptr);
  ~TTerminationWatcher() override;

 Q_SIGNALS:
  void Requested();

 private:
  void Check();
  // Wakes this object's thread from a thread of the platform layer.
  std::unique_ptr<platform::TerminationWatch> FWatch;
};
