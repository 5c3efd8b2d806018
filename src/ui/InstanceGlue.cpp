#include "ui/InstanceGlue.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include "platform/Platform.h"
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
  const intptr_t handle = platform::TerminationRequestHandle();
  if (handle < 0) return;
  FNotifier = new QSocketNotifier(static_cast<qintptr>(handle), QSocketNotifier::Read, this);
  // Level-triggered: a request that came before the watcher is seen as soon
  // as the loop runs.
  connect(FNotifier, &QSocketNotifier::activated, this, &TTerminationWatcher::Check);
}

void TTerminationWatcher::Check() {
  if (platform::ConsumeTerminationRequests()) Q_EMIT Requested();
}
