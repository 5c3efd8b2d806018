#include "ui/QtGlue.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QObject>

#include <atomic>

#include "base/Thread.h"
#include "ui/CustomDialogs.h"
#include "update/uLib.h"

namespace {

// Lives on the main thread; a posted event makes it drain the queue of
// synchronized calls. Posting is safe from any thread, and posted events are
// delivered by every event loop, the modal dialogs' included.
class TSyncReceiver : public QObject {
 public:
  static QEvent::Type EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }

  // From any thread. While one event is still on its way, another is not
  // needed: its drain runs every call queued before it starts.
  void Wake() {
    if (!FPosted.exchange(true)) QCoreApplication::postEvent(this, new QEvent(EventType()));
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != EventType()) return QObject::event(e);
    // Cleared before the drain: a call queued from here on posts anew.
    FPosted = false;
    CheckSynchronize();
    return true;
  }

 private:
  std::atomic<bool> FPosted{false};
};

std::atomic<TSyncReceiver*> gReceiver{nullptr};

void RemoveSynchronizeHook() {
  SetWakeMainThreadHook(nullptr);
  delete gReceiver.exchange(nullptr);
}

}  // namespace

void InstallSynchronizeHook() {
  if (gReceiver.load()) return;
  auto* receiver = new TSyncReceiver;
  gReceiver.store(receiver);
  // The application deletes its posted events and then runs its post
  // routines: from then on nothing is posted any more.
  qAddPostRoutine(RemoveSynchronizeHook);
  SetWakeMainThreadHook([receiver] { receiver->Wake(); });
  // Calls queued before the hook existed woke nobody.
  receiver->Wake();
}

QFont DesignFont(int pixelHeight, bool bold) {
  QFont font(QStringLiteral("WenQuanYi Micro Hei"));
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

QString ActionHint(const QAction& action) {
  QString plain = action.text();
  plain.remove(QLatin1Char('&'));
  return action.toolTip() == plain.trimmed() ? QString() : action.toolTip();
}

void LinkButtonToAction(QAbstractButton& button, QAction& action) {
  auto sync = [b = &button, a = &action] {
    b->setText(a->text());
    b->setToolTip(ActionHint(*a));
    b->setEnabled(a->isEnabled());
    b->setVisible(a->isVisible());
  };
  sync();
  QObject::connect(&action, &QAction::changed, &button, sync);
  QObject::connect(&button, &QAbstractButton::clicked, &action, [a = &action] { a->trigger(); });
}

TShowThrottle::TShowThrottle(std::function<void()> show, QObject* parent, int intervalMs)
    : QObject(parent), FShow(std::move(show)) {
  FTimer.setSingleShot(true);
  FTimer.setInterval(intervalMs);
  connect(&FTimer, &QTimer::timeout, this, &TShowThrottle::Tick);
}

void TShowThrottle::Request() {
  if (FTimer.isActive()) {
    FPending = true;
    return;
  }
  FShow();
  FTimer.start();
}

void TShowThrottle::Tick() {
  if (!FPending) return;
  FPending = false;
  FShow();
  FTimer.start();
}

void InstallMessageDialogs() { SetMessageDialogs({MsgConfirm, MsgInfo}); }
