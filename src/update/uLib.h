// Free utilities of the update engine: versions, processes, the staging
// directory, starting programs; and the thin wrappers over the support services.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/uMultipleLanguages.h"  // GetLngText
#include "support/uVxDbg.h"              // DebugLog

[[nodiscard]] uint32_t FindProcessByName(const std::string& name);
[[nodiscard]] bool TerminateProcessById(uint32_t id);
bool KillProcessByName(const std::string& name);
[[nodiscard]] bool ProcessExists(const std::string& name);
// Deletes a directory tree; true when the directory existed. Never follows a
// symbolic link out of the tree.
bool DeleteDirectory(const std::string& path);
// 1: the second version is newer; -1: the first is; 0: equal or either blank.
// Throws EConvertError / EListError as described with the implementation.
[[nodiscard]] int32_t CompareVersion(const std::string& first, const std::string& second);
// The answer to a Yes/No question. The values are the dialog's modal
// results.
enum class TConfirmAnswer : int { Closed = 2, Yes = 6, No = 7 };
// The modal message dialogs of the window layer. Without a window layer (the
// core's tests, a run without a display that never asks) ShowConfirm answers
// Closed, as a dialog closed with its close box, and ShowInfo shows nothing.
struct TMessageDialogs {
  std::function<TConfirmAnswer(const std::string& text)> Confirm;  // a Yes/No question
  std::function<void(const std::string& text)> Info;               // a notice with OK
};
// Installs the dialogs (main thread; the window layer does it at start-up)
// and returns the ones installed before, so a test can put them back.
TMessageDialogs SetMessageDialogs(TMessageDialogs dialogs);
// A modal Yes/No question.
[[nodiscard]] TConfirmAnswer ShowConfirm(const std::string& Text);
// A modal notice with OK.
void ShowInfo(const std::string& Text);

// Opens the file through the shell with Trim(params) + " -debug".
void RunApp(const std::string& fileName, const std::string& params);
