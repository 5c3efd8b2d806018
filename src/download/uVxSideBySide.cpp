#include "download/uVxSideBySide.h"

#include <algorithm>

namespace {

// True when `dir` names a directory above `path` ("a" above "a/b").
bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path[dir.size()] == '/' && path.compare(0, dir.size(), dir) == 0;
}

}  // namespace

TVxProxyDownloader::TSideBySide::TSideBySide(TVxProxyDownloader& owner, const TStringList& files,
                                             const std::vector<TVxFileCheck>& checks)
    : FOwner(owner),
      FFiles(files),
      FChecks(checks),
      FWidth(static_cast<std::size_t>(owner.FMaxParallelTransfers)),
      FReach(8 * FWidth),
      FMulti(*owner.FIndyHttp),
      FEvents(owner.EventPoster()) {}

TVxProxyDownloader::TSideBySide::~TSideBySide() = default;

TVxProxyDownloader::TSideBySide::TEntry& TVxProxyDownloader::TSideBySide::EntryOf(std::size_t index) {
  return FWindow[index - FWindow.front().Index];
}

void TVxProxyDownloader::TSideBySide::Run() {
  Launch();
  while (FTurn < FFiles.size()) {
    if (Over()) return Finish(nullptr);
    TEntry& turn = EntryOf(FTurn);
    // A file that failed before its GET was set up fails before its start.
    if (turn.File->Prepared()) Announce(turn);
    // What fails the multi handle itself fails the file whose turn it is.
    if (TFileError error = ErrorOf([&] { Drive(turn); }); error.Failed()) turn.File->Fail(std::move(error));
    if (Over()) return Finish(nullptr);
    if (turn.File->Stage() == TFileTransfer::TStage::Failed || !Verify(turn)) return Finish(&turn);
    ++FTurn;
    DropServed();
    Launch();
  }
  Finish(nullptr);
}

void TVxProxyDownloader::TSideBySide::Launch() {
  for (;;) {
    if (!FLaunching || FNext >= FFiles.size() || FNext >= FTurn + FReach) return;
    // The turn's file always begins (a stop ends it as it would one after
    // the other); others only while transfers are free and no stop came.
    if (FNext > FTurn) {
      const auto running =
          std::count_if(FWindow.begin(), FWindow.end(), [](const TEntry& e) { return e.File->Transferring(); });
      if (static_cast<std::size_t>(running) >= FWidth || FOwner.FAbortTransfer) return;
    }
    auto file = std::make_unique<TFileTransfer>(FOwner, FFiles[FNext],
                                                FNext < FChecks.size() ? FChecks[FNext] : TVxFileCheck{});
    // A file beside a directory of the same name (or inside one) waits for
    // its turn, and then for the other file to be put in place: prepared
    // early it would create the directory before the other file is.
    if (const TEntry* other = Conflict(*file)) {
      if (FNext > FTurn) return;
      WaitServed(*other);
    }
    TEntry& entry = FWindow.emplace_back();
    entry.File = std::move(file);
    entry.Index = FNext++;
    if (!LaunchOne(entry)) FLaunching = false;
  }
}

bool TVxProxyDownloader::TSideBySide::LaunchOne(TEntry& entry) {
  TFileError error = ErrorOf([&] { entry.File->Prepare(); });
  if (!error.Failed()) error = ErrorOf([&] { FMulti.Add(entry.File->Transfer()); });
  if (!error.Failed()) return true;
  entry.File->Fail(std::move(error));
  return false;
}

const TVxProxyDownloader::TSideBySide::TEntry* TVxProxyDownloader::TSideBySide::Conflict(
    const TFileTransfer& file) const {
  for (const TEntry& e : FWindow)
    if (e.File->Stage() != TFileTransfer::TStage::Done &&
        (IsBelow(file.RelPath, e.File->RelPath) || IsBelow(e.File->RelPath, file.RelPath)))
      return &e;
  return nullptr;
}

void TVxProxyDownloader::TSideBySide::WaitServed(const TEntry& entry) { FEvents.WaitServed(entry.LastStep); }

void TVxProxyDownloader::TSideBySide::DropServed() {
  // Files not yet served hold their staged copy open: as many as the reach
  // at most.
  if (!FWindow.empty() && FWindow.front().Index + FReach <= FTurn) WaitServed(EntryOf(FTurn - FReach / 2 - 1));
  const std::size_t served = FEvents.Served();
  while (!FWindow.empty() && FWindow.front().Index < FTurn && FWindow.front().LastStep <= served &&
         FWindow.front().File->Stage() == TFileTransfer::TStage::Done)
    FWindow.pop_front();
}

void TVxProxyDownloader::TSideBySide::Drive(TEntry& turn) {
  while (turn.File->Transferring() && !Over()) {
    if (FMulti.Perform()) {
      for (TEntry& e : FWindow)
        if (e.File->Transferring() && e.File->Transfer().Ended) Settle(e);
      Launch();
      continue;
    }
    FMulti.Poll(100);
  }
}

void TVxProxyDownloader::TSideBySide::Settle(TEntry& entry) {
  TFileTransfer& file = *entry.File;
  TFileError error = ErrorOf([&] {
    if (!file.Conclude([&](TVxHttpClient::TTransfer& t) { FMulti.Complete(t, [] {}); })) FMulti.Add(file.Transfer());
  });
  if (error.Failed()) file.Fail(std::move(error));
}

bool TVxProxyDownloader::TSideBySide::Verify(TEntry& turn) {
  // AcceptFile is asked on this thread, once the file's start was served.
  const bool accept = static_cast<bool>(FOwner.AcceptFile());
  if (accept) {
    FEvents.WaitAll();
    if (Over()) return true;
  }
  TFileError error = ErrorOf([&] { turn.File->Verify(accept); });
  if (error.Failed()) {
    turn.File->Fail(std::move(error));
    return false;
  }
  HandOver(turn);
  return true;
}

void TVxProxyDownloader::TSideBySide::Announce(TEntry& turn) {
  const bool first = turn.Index == 0;
  turn.LastStep = FEvents.Add([this, &turn, first] {
    if (Over()) return;
    // One after the other, a stop ends the run before the next file begins.
    if (!first && FOwner.FOneFileDownloadFailure) {
      FState = TRunState::Stopped;
      return;
    }
    FOwner.EnterFile(*turn.File);
    if (TFileError error = ErrorOf([&] { FOwner.DoDownloadStart(); }); error.Failed())
      RunFailed(turn, std::move(error));
  });
}

void TVxProxyDownloader::TSideBySide::HandOver(TEntry& turn) {
  turn.LastStep = FEvents.Add([this, &turn] {
    if (Over()) return;
    TFileTransfer& file = *turn.File;
    TFileError error = ErrorOf([&] {
      // One after the other, the file's transfer would still run when a
      // stop came, and the stop would end it.
      if (FOwner.FAbortTransfer)
        throw EVxDownloadError(
            {TFailureKind::Cancelled, file.Transfer().Url, CURLE_ABORTED_BY_CALLBACK, AbortedTransferText},
            AbortedTransferText);
      // In place before Done, so a handler finds the whole file under its
      // name.
      file.PutInPlace();
      FOwner.DoDownloadDone();
    });
    if (error.Failed()) RunFailed(turn, std::move(error));
  });
}

void TVxProxyDownloader::TSideBySide::RunFailed(TEntry& entry, TFileError error) {
  entry.File->Fail(std::move(error));
  FFailed = &entry;
  FState = TRunState::Failed;
}

void TVxProxyDownloader::TSideBySide::Finish(TEntry* failed) {
  FLaunching = false;
  FEvents.WaitAll();
  switch (FState.load()) {
    case TRunState::Stopped:
      failed = nullptr;
      break;
    case TRunState::Failed:
      failed = FFailed;
      break;
    case TRunState::Running:
      // A file whose start was not raised, after a stop: one after the
      // other, the run would have ended before it.
      if (failed && failed->LastStep == 0 && failed->Index > 0 && FOwner.FOneFileDownloadFailure) failed = nullptr;
      break;
  }
  // As after a failure one file after the other: no later file is
  // transferring or staged, and the failed one's copy is gone, when the
  // failure is told.
  for (TEntry& e : FWindow) {
    if (&e == failed) {
      if (e.File->Prepared()) FMulti.Remove(e.File->Transfer());
      e.File->Discard();
    } else if (e.File->Stage() != TFileTransfer::TStage::Done) {
      Abandon(e);
    }
  }
  if (!failed) return;
  FEvents.Add([this, failed] {
    FOwner.EnterFile(*failed->File);
    FOwner.FailFile(failed->File->Error().Failure, failed->File->Error().Message);
  });
  FEvents.WaitAll();
}

void TVxProxyDownloader::TSideBySide::Abandon(TEntry& entry) {
  if (entry.File->Prepared()) FMulti.Remove(entry.File->Transfer());
  entry.File->Abandon();
}
