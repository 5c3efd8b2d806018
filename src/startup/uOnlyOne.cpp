/*
 * Lets one process own a named shared block that later ones find. SetActive maps the block; its
 * owner publishes its handles there and starts a thread answering requests, while a visitor copies
 * the owner's handles and asks through AlreadyRun. Both sides build the channel name from GUID and
 * owner's handle, so the GUID must be set before activation. AppAlreadyRun runs these steps on one
 * process-wide guard.
 */
#include "startup/uOnlyOne.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/Encoding.h"
#include "base/Failure.h"
#include "support/uFailureText.h"
#include "base/Thread.h"
#include "platform/RequestChannel.h"
#include "platform/SharedMemory.h"

namespace {

constexpr std::size_t DataChars = std::size(TSharedMem{}.Data);

TOnlyOne* gOnlyOne = nullptr;

}  // namespace

std::string BringForwardChannelName(const std::string& appGUID, uint32_t appHandle) {
  return appGUID + "." + std::to_string(appHandle);
}

TOnlyOne::TOnlyOne() = default;

TOnlyOne::~TOnlyOne() { SetActive(false); }

bool TOnlyOne::Active() const { return hMapFile != nullptr; }

void TOnlyOne::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value)
    OpenMapping();
  else
    CloseMapping();
}

void TOnlyOne::OpenMapping() {
  auto block = platform::SharedMemory::Open(FAppGUID, sizeof(TSharedMem), !FCheckOnly);
  if (!block) return;  // inactive, AlreadyRun false: the program goes on as the first instance
  hMapFile = std::make_unique<platform::SharedMemory>(std::move(block).Value());
  FSharedMem = static_cast<PSharedMem>(hMapFile->Data());
  if (!hMapFile->IsOwner()) {
    // A visitor never writes into the block: it takes the owner's handles.
    FAlreadyRun = true;
    FAppHandle = FSharedMem->AppHandle;
    FMainFormHandle = FSharedMem->wndMain;
    return;
  }
  FSharedMem->AppHandle = FAppHandle;
  FSharedMem->wndMain = FMainFormHandle;
  StartServing();
}

void TOnlyOne::CloseMapping() {
  // The serving thread ends first, and the raw pointer into the block is cleared before the
  // mapping that backs it goes.
  StopServing();
  FSharedMem = nullptr;
  hMapFile.reset();
}

void TOnlyOne::StartServing() {
  auto channel = platform::RequestChannel::Listen(BringForwardChannelName(FAppGUID, FAppHandle));
  // Without a channel the block still keeps later instances out; they only
  // cannot bring this one forward.
  if (!channel) return;
  FRequests = std::move(channel).Value();
  FServer = std::make_unique<TThread>([this] {
    FRequests->Serve([this] {
      // The handler runs on the main thread and is looked up for each request, so it can still be
      // set after activation.
      Synchronize([this] {
        if (FOnBringForward) FOnBringForward(this);
      });
    });
  });
  try {
    FServer->Start();
  } catch (const std::system_error&) {
    // With no thread to answer, the channel goes too; the guard stays active through its block
    // alone.
    FServer.reset();
    FRequests.reset();
  }
}

void TOnlyOne::StopServing() {
  // Stop must come first: it lets Serve return, without which waiting for the thread would not
  // end. The channel is freed last because the thread uses it.
  if (FRequests) FRequests->Stop();
  FServer.reset();  // waits for the request in hand, serving its synchronized call
  FRequests.reset();
}

void TOnlyOne::SetAppInstance(uint32_t Value) {
  FAppHandle = Value;
  if (!FSharedMem) return;
  FSharedMem->AppHandle = Value;
  if (hMapFile->IsOwner()) {
    // The channel's name contains the handle, so the owner has to listen again under the new name.
    StopServing();
    StartServing();
  }
}

void TOnlyOne::SetMainFormHandle(uint32_t Value) {
  FMainFormHandle = Value;
  if (FSharedMem) FSharedMem->wndMain = Value;
}

std::string TOnlyOne::Data() const {
  if (!FSharedMem) return {};
  const char16_t* begin = FSharedMem->Data;
  const char16_t* end = std::find(begin, begin + DataChars, u'\0');
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(end - begin) * 2);
  for (const char16_t* p = begin; p != end; ++p) {
    // Low byte first, matching SetData: U+20AC becomes the bytes AC 20.
    bytes.push_back(static_cast<char>(*p & 0xFF));
    bytes.push_back(static_cast<char>(*p >> 8));
  }
  return Utf16ToUtf8(bytes);
}

void TOnlyOne::SetData(const std::string& Value) {
  if (!FSharedMem) return;
  const std::string utf16 = Utf8ToUtf16Le(Value);
  // Counts 16-bit units, not bytes. Three units put the zero at index 3; 1024 or more fill the
  // array without one, which is why Data also stops at DataChars.
  const std::size_t count = std::min(utf16.size() / 2, DataChars);
  for (std::size_t i = 0; i < count; ++i)
    FSharedMem->Data[i] = static_cast<char16_t>(static_cast<unsigned char>(utf16[2 * i]) |
                                                (static_cast<unsigned char>(utf16[2 * i + 1]) << 8));
  if (count < DataChars) FSharedMem->Data[count] = u'\0';
}

bool TOnlyOne::AlreadyRun() {
  if (!FAlreadyRun) return false;
  if (!FPutWindowOnTop) return true;
  // Read now: the owner may have changed its handle since activation.
  const uint32_t ownerHandle = FSharedMem ? FSharedMem->AppHandle : FAppHandle;
  FBroughtForward = platform::SendRequest(BringForwardChannelName(FAppGUID, ownerHandle), BringForwardTimeoutMs).Ok();
  return true;
}

bool AppAlreadyRun(uint32_t AppHandle, const std::string& AppGUID, bool PutWindowOnTop) {
  // An earlier guard is deleted, and so deactivated, before the new one activates.
  delete std::exchange(gOnlyOne, new TOnlyOne);
  gOnlyOne->SetAppGUID(AppGUID);
  // Set before activation, because an owner publishes this handle and names its channel by it; a
  // visitor's value is replaced by the owner's.
  gOnlyOne->SetAppInstance(AppHandle);
  gOnlyOne->SetActive(true);
  gOnlyOne->SetPutWindowOnTop(PutWindowOnTop);
  return gOnlyOne->AlreadyRun();
}

TOnlyOne* AppOnlyOne() { return gOnlyOne; }

std::string AnotherInstanceMessage(bool broughtForward) {
  return "KivraUpdate: " + FailureMessage({TFailureKind::AnotherInstance, {}, 0, {}}) +
         (broughtForward ? " Its window was brought forward." : " It did not answer the request to come forward.");
}

int AnotherInstanceRunning() {
  const bool broughtForward = gOnlyOne && gOnlyOne->BroughtForward();
  const std::string line = AnotherInstanceMessage(broughtForward) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return static_cast<int>(TExitCode::AnotherInstance);
}

void FreeAppOnlyOne() {
  delete gOnlyOne;
  // Cleared so that AppOnlyOne returns no dangling pointer and a repeated call does nothing.
  gOnlyOne = nullptr;
}
