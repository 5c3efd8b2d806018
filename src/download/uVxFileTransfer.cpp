#include "download/uVxFileTransfer.h"

#include <algorithm>

#include "base/SysUtils.h"

namespace {

// The request form of a file name. Nothing is encoded but what cannot stand
// in a request target as written: a blank or control character (the URL
// parser refuses it, so the file could never be fetched) and '#' (it would end
// the path, fetching another file). Non-ASCII bytes are encoded by libcurl.
std::string RequestPath(const std::string& fileName) {
  std::string out;
  out.reserve(fileName.size());
  for (const char c : fileName) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '#')
      out += Format("%%%02X", b);
    else
      out += c;
  }
  return out;
}

}  // namespace

TVxHttpDownloader::TFileTransfer::TFileTransfer(const TVxHttpDownloader& owner, const std::string& fileName,
                                                TVxFileCheck check)
    : FileName(fileName),
      // Sub-directories of the name are separated by '\\' in manifests.
      RelPath(ToURLPath(fileName)),
      URL(ToURLPath(owner.FRemoteURLPath + fileName)),
      LocalFileName(owner.FLocalDir + "/" + RelPath),
      Check(std::move(check)),
      FOwner(owner) {}

TVxHttpDownloader::TFileTransfer::~TFileTransfer() { DropInfo(); }

void TVxHttpDownloader::TFileTransfer::SetStage(TStage next) { FStage = next; }

void TVxHttpDownloader::TFileTransfer::Fail(TFileError error) {
  FError = std::move(error);
  SetStage(TStage::Failed);
}

void TVxHttpDownloader::TFileTransfer::Prepare() {
  // A name from the server must not reach outside the target directory.
  if (!IsValidRelativePath(FileName)) {
    const std::string message = Format("Invalid file name \"%s\"", FileName.c_str());
    throw EVxDownloadError({TFailureKind::BadAddress, FileName, 0, message}, message);
  }
  const TVxHttpDownloader& d = FOwner;
  FRequestURL = ToURLPath(d.FRemoteURLPath) + ToURLPath(RequestPath(FileName));
  FHashing = !Check.Sha256.empty();
  std::optional<TVxHttpClient::TResume> resume = ContinueKept();
  if (!FStaged) {
    auto created = d.FStagedDirs ? platform::StagedFile::CreateBeneath(*d.FStagedDirs, RelPath)
                                 : platform::StagedFile::CreateBeneath(d.FLocalDir, RelPath);
    if (!created) ThrowOsError(created.Error());
    FStaged = std::move(*created);
    FOut = std::make_unique<TFileSink>(*FStaged, FHashing);
  }
  FContinued = resume.has_value();
  FTransfer = MakeTransfer(std::move(resume));
  SetStage(TStage::Connecting);
}

std::optional<TVxHttpClient::TResume> TVxHttpDownloader::TFileTransfer::ContinueKept() {
  const TVxHttpDownloader& d = FOwner;
  if (!d.FResumeDir.empty()) {
    FKept = ResumeNames(d.FResumeDir, FileName);
    const auto listed = [&](const std::string& path) {
      return std::binary_search(d.FResumeNames->begin(), d.FResumeNames->end(), platform::ExtractFileName(path));
    };
    FInfoMayExist = !d.FResumeNames || listed(FKept.Info) || listed(FKept.Part);
  }
  if (!FInfoMayExist) return std::nullopt;
  std::optional<TVxHttpClient::TResume> resume;
  if (auto info = platform::ReadFileBeneath(d.FLocalDir, FKept.Info, 4096)) {
    FKeptValidator = ResumeValidator(*info, FRequestURL, Check);
    if (!FKeptValidator.empty())
      if (auto continued = platform::StagedFile::ContinueBeneath(d.FLocalDir, RelPath, FKept.Part);
          continued && continued->Size() > 0 && (CheckedSize(Check) < 0 || continued->Size() < CheckedSize(Check))) {
        FStaged = std::move(*continued);
        FOut = std::make_unique<TFileSink>(*FStaged, FHashing);
        // The digest covers the kept bytes, read once, and then the rest.
        if (!FHashing || FStaged->ReadBack([&](const char* p, std::size_t n) { FOut->HashKept(p, n); }))
          resume = TVxHttpClient::TResume{FStaged->Size(), FKeptValidator};
      }
  }
  if (!resume) {
    FOut.reset();
    FStaged.reset();
    (void)platform::RemoveFileBeneath(d.FLocalDir, FKept.Part);
  }
  return resume;
}

bool TVxHttpDownloader::TFileTransfer::Conclude(const std::function<void(TVxHttpClient::TTransfer&)>& check) {
  try {
    check(*FTransfer);
  } catch (const EVxDownloadError&) {
    if (FTransfer->Reply.Broken) KeepForLater(FTransfer->Reply.Validator);
    throw;
  }
  if (!FTransfer->Reply.Refused) {
    SetStage(TStage::Verifying);
    return true;
  }
  if (const platform::Status restarted = StartOver(); !restarted) ThrowOsError(restarted.Error());
  FTransfer = MakeTransfer(std::nullopt);
  SetStage(TStage::Connecting);
  return false;
}

void TVxHttpDownloader::TFileTransfer::Fetch(const std::function<void(TVxHttpClient::TTransfer&)>& perform) {
  while (!Conclude(perform)) {
  }
}

void TVxHttpDownloader::TFileTransfer::Verify(bool accept) {
  if (const platform::Status flushed = FOut->Flush(); !flushed) ThrowOsError(flushed.Error());
  if (!Check.Empty())
    if (const std::string wrong = CheckFileDigest(Check, FileName, FOut->HexDigest(), FStaged->Size()); !wrong.empty())
      throw EVxDownloadError({TFailureKind::HashMismatch, FileName, 0, wrong}, wrong);
  // A refusal given as text has no kind of its own; one that carries a
  // failure is thrown as EFailure and goes on as it is.
  if (accept && FOwner.FAcceptFile)
    if (const std::string refused = FOwner.FAcceptFile(FileName, FStaged->TemporaryPath()); !refused.empty())
      throw EVxDownloadError({TFailureKind::Internal, FileName, 0, refused}, refused);
}

void TVxHttpDownloader::TFileTransfer::PutInPlace() {
  if (const platform::Status put = FStaged->Commit(); !put) ThrowOsError(put.Error());
  SetStage(TStage::Done);
}

void TVxHttpDownloader::TFileTransfer::Discard() {
  FOut.reset();
  FStaged.reset();
  DropInfo();
}

void TVxHttpDownloader::TFileTransfer::Abandon() {
  if (FContinued && FTransfer) {
    const TVxHttpClient::TTransfer& t = *FTransfer;
    if (t.Phase != TVxHttpClient::TTransfer::TPhase::Body)
      KeepForLater(FKeptValidator);
    else if (!t.SizeRefused && t.SinkStatus.Ok())
      KeepForLater(t.Reply.Validator);
  }
  Discard();
}

std::unique_ptr<TVxHttpClient::TTransfer> TVxHttpDownloader::TFileTransfer::MakeTransfer(
    std::optional<TVxHttpClient::TResume> resume) {
  const TVxHttpDownloader& d = FOwner;
  return std::make_unique<TVxHttpClient::TTransfer>(
      FRequestURL, FileName,
      TVxHttpClient::TLimits{d.FConnectTimeout, d.FLowSpeedLimit, d.FLowSpeedTime, d.FTransferTimeAllowance,
                             d.FMaxFileSize, CheckedSize(Check)},
      [this](const char* data, size_t len) -> platform::Status {
        // The last piece of an announced body goes out at once with what
        // is gathered: a small file takes one write and no buffer.
        const TVxHttpClient::TTransfer& t = *FTransfer;
        const bool last = t.Announced >= 0 && t.Received >= t.Announced;
        return FOut->Write(data, len, last);
      },
      [this](bool appended) -> platform::Status {
        SetStage(TStage::Receiving);
        return appended ? platform::Status() : StartOver();
      },
      std::move(resume));
}

void TVxHttpDownloader::TFileTransfer::DropInfo() {
  if (!FKept.Info.empty() && !FInfoKept && FInfoMayExist)
    (void)platform::RemoveFileBeneath(FOwner.FLocalDir, FKept.Info);
  FKept.Info.clear();
}

platform::Status TVxHttpDownloader::TFileTransfer::StartOver() {
  FOut->Clear();
  return FStaged->Restart();
}

void TVxHttpDownloader::TFileTransfer::KeepForLater(const std::string& validator) {
  if (FKept.Info.empty() || validator.empty() || !FStaged || !FOut->Flush() || FStaged->Size() <= 0) return;
  // Nothing reads the copy once it moves away.
  FOut->Clear();
  FInfoMayExist = true;
  FInfoKept = platform::WriteFileBeneath(FOwner.FLocalDir, FKept.Info, ResumeInfo(FRequestURL, Check, validator)) &&
              FStaged->Keep(FKept.Part);
}
