#include "ui/InstanceGlue.h"

#include <QApplication>
#include <QWidget>

#include "platform/Termination.h"
#include "support/uVxDbg.h"

void RestoreAndBringForward(QWidget& mainWindow) {
  DebugLog("另一个升级程序启动：恢复并前置窗口");
  if (mainWindow.isMinimized()) mainWindow.setWindowState(mainWindow.windowState() & ~Qt::WindowMinimized);
  QWidget* front = QApplication::activeModalWidget();
  if (!front) front = &mainWindow;
  if (front->isVisible() && front->isEnabled()) {
    front->raise();
    front->activateWindow();
  }
}

TTerminationWatcher::TTerminationWatcher(QObject* parent) : QObject(parent) {
  // The watch's thread only posts; Check runs on this object's thread. A
  // request that came before the watcher wakes it as soon as the loop runs.
  auto watch = platform::TerminationWatch::Start(
      [this] { QMetaObject::invokeMethod(this, &TTerminationWatcher::Check, Qt::QueuedConnection); });
  if (watch) FWatch = std::move(watch).Value();
}

// The watch stops (its thread joined) before the QObject part goes, which
// drops a Check still queued for it.
TTerminationWatcher::~TTerminationWatcher() = default;

void TTerminationWatcher::Check() {
  if (platform::ConsumeTerminationRequests()) Q_EMIT Requested();
}
