/*
 * Checks how a window is brought back to the user and how process signals turn into Qt signals.
 * The window tests wait with qWaitFor because the window system reports minimising and activation
 * in later events. The signal test raises real signals in its own process and counts what the
 * watcher emits.
 */
#include "ui/InstanceGlue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDialog>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "platform/Termination.h"

TEST(RestoreAndBringForward, RestoresAMinimisedMainWindowAndActivatesIt) {
  QWidget main;
  main.showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return main.isMinimized(); }));
  RestoreAndBringForward(main);
  EXPECT_FALSE(main.isMinimized());
  EXPECT_TRUE(main.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return main.isActiveWindow(); }));
}

TEST(RestoreAndBringForward, AnOpenModalDialogComesToTheFront) {
  QWidget main;
  main.show();
  QDialog dialog(&main);
  // A modal dialog opened with show() blocks input to main but not this function, so the test can
  // go on.
  dialog.setModal(true);
  dialog.show();
  QWidget other;  // the user went elsewhere meanwhile
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return other.isActiveWindow(); }));
  RestoreAndBringForward(main);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isActiveWindow(); }));
}

TEST(RestoreAndBringForward, AHiddenMainWindowStaysHidden) {
  QWidget main;  // a quiet run never shows its window
  RestoreAndBringForward(main);
  EXPECT_FALSE(main.isVisible());
}

TEST(TTerminationWatcher, EachTerminationSignalReachesTheEventLoop) {
  // Must come before the first raise, since the default action of SIGTERM would end the test
  // process.
  ASSERT_TRUE(platform::InstallTerminationRequests().Ok());
  raise(SIGTERM);  // before the watcher exists: still seen
  TTerminationWatcher watcher;
  QSignalSpy requested(&watcher, &TTerminationWatcher::Requested);
  EXPECT_TRUE(QTest::qWaitFor([&] { return requested.count() == 1; }));
  raise(SIGINT);
  EXPECT_TRUE(QTest::qWaitFor([&] { return requested.count() == 2; }));
  EXPECT_FALSE(platform::ConsumeTerminationRequests());  // each was read once
}
