// One file of a download, from its listed name to its place on disk.
// Internal to the download layer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "download/uVxDownloadError.h"
#include "download/uVxDownloader.h"
#include "download/uVxFileSink.h"
#include "download/uVxHttpClient.h"
#include "download/uVxResume.h"

// One file of a download: the names derived from its listed name, its
// staged copy (continued from bytes an earlier run kept, where they still
// fit), the GET that fills the copy while hashing it, and what is kept for a
// later run when the body breaks off. Every way of fetching files goes
// through here. The file moves through its stages in this order, and only
// through SetStage:
//   Queued      known by name only;
//   Connecting  prepared: its copy is open and its GET set up, no body yet;
//   Receiving   its body arrives;
//   Verifying   its body came whole: its digest and AcceptFile judge it;
//   Done        put in place under its name;
//   Failed      given up (Error says why); from any stage before Done.
class TVxHttpDownloader::TFileTransfer {
 public:
  enum class TStage { Queued, Connecting, Receiving, Verifying, Done, Failed };

  TFileTransfer(const TVxHttpDownloader& owner, const std::string& fileName, TVxFileCheck check);
  TFileTransfer(const TFileTransfer&) = delete;
  TFileTransfer& operator=(const TFileTransfer&) = delete;
  ~TFileTransfer();

  const std::string FileName, RelPath, URL, LocalFileName;
  const TVxFileCheck Check;

  [[nodiscard]] TStage Stage() const { return FStage.load(); }
  // Its GET was set up: Prepare went through.
  [[nodiscard]] bool Prepared() const { return FTransfer != nullptr; }
  // Why the file failed; empty unless Failed.
  [[nodiscard]] const TFileError& Error() const { return FError; }
  // The GET of a prepared file.
  TVxHttpClient::TTransfer& Transfer() { return *FTransfer; }
  [[nodiscard]] bool Transferring() const { return FStage == TStage::Connecting || FStage == TStage::Receiving; }

  // Validates the name and creates the staged copy (continuing kept bytes)
  // and the GET that fills it; throws EVxDownloadError.
  void Prepare();
  // Takes the end of the GET: `check` checks it as TVxHttpClient::Perform
  // does (throwing what failed it). True when the body came whole; false
  // when the server could not continue the kept bytes and a GET of the
  // whole file is set up instead, for the caller to run. When the body
  // broke off, what arrived is kept for a later run before the failure
  // goes on.
  bool Conclude(const std::function<void(TVxHttpClient::TTransfer&)>& check);
  // Runs the GET through `perform` (which sets it up, runs it to its end and
  // checks it) until the body came whole.
  void Fetch(const std::function<void(TVxHttpClient::TTransfer&)>& perform);
  // Judges the complete copy: writes out what is gathered, checks its
  // digest and asks AcceptFile (with `accept`); throws EVxDownloadError.
  void Verify(bool accept = true);
  // Puts the judged copy in place; throws EVxDownloadError.
  void PutInPlace();
  // Records why the file failed.
  void Fail(TFileError error);

  // Removes the staged copy unless it was put in place or kept, and the
  // resume info unless it was kept.
  void Discard();
  // Gives up a file whose turn never came (an earlier file failed or the
  // run stopped). As if it had not been touched, bytes an earlier run kept
  // stay kept, with what arrived since where the server still vouches for
  // them; a file that had none keeps nothing.
  void Abandon();

 private:
  void SetStage(TStage next);
  // Continues the copy from the bytes an earlier run kept, when they are
  // for this URL and check; the range of the GET that asks for the rest.
  std::optional<TVxHttpClient::TResume> ContinueKept();
  std::unique_ptr<TVxHttpClient::TTransfer> MakeTransfer(std::optional<TVxHttpClient::TResume> resume);
  // The resume info goes with the file unless it was kept for a later run;
  // the kept bytes go with the staged copy.
  void DropInfo();
  // Empties the copy and the digest: the file comes whole. Returns why the
  // copy cannot be emptied, if it cannot.
  platform::Status StartOver();
  // Moves what arrived to the resume directory with `validator`, when there
  // is one, a validator and anything to keep.
  void KeepForLater(const std::string& validator);

  const TVxHttpDownloader& FOwner;
  // Read by the run while the thread of the events puts the file in place.
  std::atomic<TStage> FStage{TStage::Queued};
  TFileError FError;
  std::string FRequestURL;
  TResumeNames FKept;          // "" names without a resume directory
  std::string FKeptValidator;  // of the resume info found on Prepare
  bool FContinued = false;     // the copy began with kept bytes
  bool FInfoKept = false;
  // Resume data of the file may be there: kept by an earlier run (or not
  // known), or written by this one.
  bool FInfoMayExist = false;
  bool FHashing = false;
  std::optional<platform::StagedFile> FStaged;
  // Declared after the copy it writes to, so it goes first.
  std::unique_ptr<TFileSink> FOut;
  std::unique_ptr<TVxHttpClient::TTransfer> FTransfer;
};
