// The copy part of the install step: the staged release replaces the
// installed files, as one whole or not at all.
//
// The list is Kivranuf.tmp of the staging directory followed by
// "KivraUpdate.ini" (so the installed manifest changes only after every listed
// file). Each entry E is copied from <staging dir>E to <application dir>E,
// creating missing directories, with up to six attempts. A copy replaces the
// installed file atomically and keeps its permission bits; a program (an ELF
// file or a "#!" script) gets the executable bit. An entry that is not a
// valid relative path is never copied: the list is a file on disk that may
// have been edited.
//
// When a copy fails for good, every file the install replaced is put back and
// every file it added is removed, so the installation is the old release,
// whole; only then does the call return false.
//
// Before the first copy, each listed staged file is checked against the
// staged manifest's entry of its path (the SHA-256 and size it gives, where
// it gives them): one that differs fails the install before anything is
// copied, with the log line "文件校验失败，不安装任何文件：" and the reason
// naming the file.
//
// Log lines: "需要更新的文件：" followed by the list (each entry followed by
// CR LF), then for each entry "OldFile: <installed path>" and
// "NewFile: <staged path>".
//
// Each replaced file is kept under a second name (a hard link, which costs no
// copy) in a backup directory inside the staging directory until the whole
// list is installed; an installed path is never missing, not even for a
// moment, during the install or while it is undone. The backups are removed
// when the install succeeds, and after a failure once everything is back.
#pragma once

#include <functional>
#include <string>

#include "base/Failure.h"

// true when every file was installed. false when Kivranuf.tmp cannot be read
// or a file could not be installed; the installation is then as before, and
// `failure` (when given) says why: ReadFailed naming the list or a staged
// file, HashMismatch naming the entry, or the OS's reason (NoPermission,
// DiskFull, WriteFailed) naming the installed file that could not be written.
[[nodiscard]] bool InstallStagedFiles(TFailure* failure = nullptr);

// Tests: called with the installed path before each copy attempt; returns the
// observer it replaces (none by default).
using TCopyAttemptObserver = std::function<void(const std::string& installedPath)>;
TCopyAttemptObserver SetCopyAttemptObserver(TCopyAttemptObserver observer);
