// A list run with several files transferring at once. Internal to the
// download layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "download/uVxDownloader.h"
#include "download/uVxEventBatch.h"
#include "download/uVxFileTransfer.h"
#include "download/uVxHttpMulti.h"

// Transfers the files of a list side by side on one multi handle while the
// caller sees what one file after the other shows (see
// TVxProxyDownloader::MaxParallelTransfers). This thread moves the files
// through their stages up to Verifying and hands each file's events to the
// thread of the events in list order without waiting for them: the start
// of a file, then its end (put in place and told done) or its failure.
// That thread runs them in order and decides there what a stop or a
// failing handler ends; this thread learns it from the run's state, and it
// waits for the events only at the end of the run, before a file whose
// name another one's directory needs, and when the files not yet served
// reach as far as the run may stage ahead.
class TVxProxyDownloader::TSideBySide {
 public:
  TSideBySide(TVxProxyDownloader& owner, const TStringList& files, const std::vector<TVxFileCheck>& checks);
  TSideBySide(const TSideBySide&) = delete;
  TSideBySide& operator=(const TSideBySide&) = delete;
  ~TSideBySide();

  // Runs the list; its failure (or none, after a stop) is raised before it
  // returns.
  void Run();

 private:
  // One file of the window, from its launch until its events were served.
  struct TEntry {
    std::unique_ptr<TFileTransfer> File;
    std::size_t Index = 0;
    // The number of its last event step; 0 while none was handed over.
    std::size_t LastStep = 0;
  };
  // The run as the thread of the events found it: going on; ended by a
  // stop (nothing more is raised); ended by the failure of FFailed.
  enum class TRunState { Running, Stopped, Failed };

  // Prepares and begins files from FNext on in list order, while fewer
  // than `width` transfer and the window's reach allows.
  void Launch();
  // Prepares and begins one file; false when it failed, which ends the
  // launching: nothing after it is begun.
  bool LaunchOne(TEntry& entry);
  // True when a file of the window not yet put in place lies below `file`
  // or above it (a file beside a directory of the same name).
  [[nodiscard]] const TEntry* Conflict(const TFileTransfer& file) const;
  // Waits until the file's events were served.
  void WaitServed(const TEntry& entry);
  // Drops the files from the front whose events were served.
  void DropServed();
  // Moves the transfers on until the turn's file left its transfer,
  // settling every other one that ended meanwhile.
  void Drive(TEntry& turn);
  // Takes the end of a file's transfer (see TFileTransfer::Conclude).
  void Settle(TEntry& entry);
  // Judges the turn's file (its digest; AcceptFile on this thread) and
  // hands its end over; false when it failed.
  bool Verify(TEntry& turn);
  // Hands the start of the turn's file over (not for a file that failed
  // before its start).
  void Announce(TEntry& turn);
  // Hands the end of the turn's file over: put in place and told done.
  void HandOver(TEntry& turn);
  // Ends the run: waits for the events handed over, gives up the files
  // whose turn did not come, and raises the failure that ends the run.
  void Finish(TEntry* failed);
  void Abandon(TEntry& entry);
  // On the thread of the events: records that `entry` failed the run.
  void RunFailed(TEntry& entry, TFileError error);
  [[nodiscard]] bool Over() const { return FState.load() != TRunState::Running; }
  TEntry& EntryOf(std::size_t index);

  TVxProxyDownloader& FOwner;
  const TStringList& FFiles;
  const std::vector<TVxFileCheck>& FChecks;
  const std::size_t FWidth;
  // Files that arrived before their turn wait staged; this many at most
  // (from the current one on), so a slow file does not leave the rest of a
  // long list staged.
  const std::size_t FReach;
  std::size_t FTurn = 0;  // the file whose end is handed over next
  std::size_t FNext = 0;  // the file launched next
  bool FLaunching = true;
  std::atomic<TRunState> FState{TRunState::Running};
  TEntry* FFailed = nullptr;  // set with FState Failed, on the thread of the events
  // Declared so that the batch waits for its steps before the files they
  // touch go, and the multi handle lets go of the transfers first.
  std::deque<TEntry> FWindow;
  TVxHttpMulti FMulti;
  TEventBatch FEvents;
};
