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

 protected:
  bool event(QEvent* e) override {
    if (e->type() != EventType()) return QObject::event(e);
    CheckSynchronize();
    return true;
  }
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
  SetWakeMainThreadHook([receiver] { QCoreApplication::postEvent(receiver, new QEvent(TSyncReceiver::EventType())); });
  // Calls queued before the hook existed woke nobody.
  QCoreApplication::postEvent(receiver, new QEvent(TSyncReceiver::EventType()));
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

void InstallMessageDialogs() { SetMessageDialogs({MsgConfirm, MsgInfo}); }
