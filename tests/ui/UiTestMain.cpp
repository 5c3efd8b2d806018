// The windows' tests share one QApplication, as the program does.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/QtGlue.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  InstallSynchronizeHook();
  return RUN_ALL_TESTS();
}
