// What every window of the program shares with the Qt application.
#pragma once

class QFont;

// Makes queued Synchronize calls of worker threads run from the Qt event
// loop, also while a modal dialog is open. Call once, on the main thread,
// after the QApplication exists.
void InstallSynchronizeHook();

// Installs the program's message dialogs as ShowConfirm and ShowInfo
// (SetMessageDialogs). Call once after the QApplication exists.
void InstallMessageDialogs();

// The font of the designs ("MS Sans Serif" with the GB2312 character set, or
// Tahoma) at `pixelHeight`: the installed CJK font, so the Chinese texts
// render and fit.
[[nodiscard]] QFont DesignFont(int pixelHeight, bool bold = false);
