// The install step: the staged release replaces the installed files, as one
// whole or not at all, also across a crash of the process or of the machine.
//
// The list is derived from the staged manifest (StagedInstallList: its
// entries that are new or whose version rose) followed by "KivraUpdate.ini"
// (so the installed manifest changes only after every listed file); the
// download list Kivranuf.tmp must be there, but what it lists is not read.
// Each entry E is put in place of <application dir>E from <staging dir>E,
// creating missing directories, with up to six attempts. A file is put in
// place in one step (the staged file renamed over the installed name; the
// manifest and the before/after programs linked, so they stay staged too),
// so an installed path is never missing or torn; it
// keeps the installed file's permission bits (a new one the staged file's),
// and a program (an ELF file or a "#!" script) gets the executable bit. An
// entry that is not a valid relative path is never installed.
//
// Before anything is touched, each listed staged file is checked against the
// staged manifest's entry of its path (the SHA-256 and size it gives, where
// it gives them): one that differs fails the install before anything is
// installed, with the log line "文件校验失败，不安装任何文件：" and the reason
// naming the file.
//
// Log lines: "需要更新的文件：" followed by the list (each entry followed by
// CR LF), then for each entry "OldFile: <installed path>" and
// "NewFile: <staged path>".
//
// The install writes its plan to an install journal in the staging directory
// before it touches the tree and keeps every replaced file under a second
// name (a hard link) in "~Update/~Backup" until the new release is complete.
// When an install cannot finish, every replaced file is put back and every
// added one removed; when the process dies on the way,
// RecoverUnfinishedInstall at the next start does the same, or completes the
// install. uInstall.cpp explains the order of writes and flushes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/Classes.h"
#include "base/Failure.h"

// Installs the staged manifest's release: the list StagedInstallList derives
// from the staged manifest, checked against that manifest's digests. true
// when every file was installed; [Kivra] NeedUpdate is then 0. false when
// there is no Kivranuf.tmp (no decision found the release needed; its
// content is not read), the staged release may not be installed, or a file
// could not be installed; the installation is then as before, and `failure`
// (when given) says why: ReadFailed naming the list, the staged manifest or
// a staged file, HashMismatch naming the entry, BadEntry, or the OS's reason
// (NoPermission, DiskFull, WriteFailed) naming the installed file that could
// not be written or the journal that could not be.
[[nodiscard]] bool InstallStagedFiles(TFailure* failure = nullptr);
// The same with the list StagedInstallList gave already.
[[nodiscard]] bool InstallStagedFiles(TStringList list, TFailure* failure);

// What a start found of an install that did not end.
enum class TInstallRecovery {
  None,           // no unfinished install
  RolledBack,     // the tree is the release from before the install
  RolledForward,  // the tree is the release that was being installed
  Failed,         // neither could be done now; the journal stays for the next start
};
// Finishes an install that a crash interrupted, before anything else of a
// start: rolls forward when every new file is still staged and checked,
// otherwise (or when that fails, the failure's cause still there) back to
// the old release from the backups. Either way the tree is one release
// afterwards, the installed manifest and NeedUpdate say which (0 after a roll
// forward; after a roll back the release stays waiting, as after a failed
// install), the log says what was done and why, and the backups and the
// install's temporary names are gone; after a roll forward the staging
// directory is gone too. The before- and after-programs are not run: they
// belong to the attempt that was interrupted. Waits while another process
// installs. A crash during recovery is recovered by the next call.
// Without a journal, a staging directory that an ended install left behind
// (NeedUpdate 0, the staged manifest the installed one) is removed; the
// result is None then.
TInstallRecovery RecoverUnfinishedInstall(TFailure* failure = nullptr);

// An install that succeeded removes the old release's files (its backups)
// on a thread of its own after it returns; this waits until they are gone.
// The process also waits for it as it ends.
void WaitForInstallCleanup();

// Tests: called with the installed path before each attempt to put a file
// in place; returns the observer it replaces (none by default).
using TCopyAttemptObserver = std::function<void(const std::string& installedPath)>;
TCopyAttemptObserver SetCopyAttemptObserver(TCopyAttemptObserver observer);

// Tests: called at each step of an install or a recovery ("checked",
// "planned", "backed-up", "linked", "placed", "moved", "committed",
// "need-update", "installed", "restored", "rolled-back"), with the entry's index for the
// steps of one entry; a test stops the process there to simulate a crash.
using TInstallStepObserver = std::function<void(const std::string& step, std::size_t index)>;
TInstallStepObserver SetInstallStepObserver(TInstallStepObserver observer);
