// The single-instance guard: the first working instance owns a small named
// block of shared memory holding its handles and a data text; a later
// instance finds the block, asks the first to restore and bring itself
// forward, and learns that an instance already runs.
//
// The block belongs to the first instance for as long as its process lives;
// a first instance that crashed leaves nothing that keeps later starts out.
// A visitor reaches the owner through a request channel named after the
// block's name and the owner's AppHandle (the owner's process id in the
// program); the owner answers on its own thread after running OnBringForward
// on its main thread, and a visitor waits for that answer a bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Classes.h"

class TThread;
namespace platform {
class RequestChannel;
class SharedMemory;
}  // namespace platform

// The shared record, the same for every instance.
struct TSharedMem {
  uint32_t AppHandle;   // the first instance's application handle
  uint32_t wndMain;     // its main window handle; 0 unless MainFormHandle was set
  char16_t Data[1024];  // free text: to the first zero character or all 1024
};
static_assert(sizeof(TSharedMem) == 2056);
using PSharedMem = TSharedMem*;

class TOnlyOne : public TObject {
 public:
  // How long AlreadyRun waits for the first instance's answer.
  static constexpr int BringForwardTimeoutMs = 2000;

  TOnlyOne();
  // Deactivates the guard.
  ~TOnlyOne() override;

  [[nodiscard]] const std::string& AppGUID() const { return FAppGUID; }
  void SetAppGUID(const std::string& Value) { FAppGUID = Value; }  // used at the next activation
  [[nodiscard]] uint32_t AppInstance() const { return FAppHandle; }
  // Also written into the mapped record; an owner then answers requests
  // under the new handle.
  void SetAppInstance(uint32_t Value);
  [[nodiscard]] uint32_t MainFormHandle() const { return FMainFormHandle; }
  void SetMainFormHandle(uint32_t Value);  // also written into the mapped record
  [[nodiscard]] bool CheckOnly() const { return FCheckOnly; }
  // Activation with CheckOnly only looks for a block of a live first
  // instance and never creates one.
  void SetCheckOnly(bool Value) { FCheckOnly = Value; }
  [[nodiscard]] bool PutWindowOnTop() const { return FPutWindowOnTop; }
  void SetPutWindowOnTop(bool Value) { FPutWindowOnTop = Value; }

  // A block is mapped: this guard owns it, or visits another instance's.
  [[nodiscard]] bool Active() const;
  // True maps the block named AppGUID (creating it unless CheckOnly), false
  // lets it go; writing the current value does nothing. A failure leaves the
  // guard inactive and AlreadyRun false, without a report.
  void SetActive(bool Value);

  // The record's text up to its first zero character, at most 1024 UTF-16
  // characters; "" when no block is mapped.
  [[nodiscard]] std::string Data() const;
  // Stores at most the first 1024 UTF-16 characters, with a terminating zero
  // only when shorter; nothing happens when no block is mapped.
  void SetData(const std::string& Value);

  // Run on the main thread of the block's owner when a later instance asks
  // it to come forward; the later instance waits until it has returned.
  [[nodiscard]] const TNotifyEvent& OnBringForward() const { return FOnBringForward; }
  void SetOnBringForward(TNotifyEvent Value) { FOnBringForward = std::move(Value); }

  // False when no other instance owned the block at activation. Otherwise
  // true, after asking the owner (when PutWindowOnTop) to restore and bring
  // itself forward and waiting at most BringForwardTimeoutMs for it; an owner
  // that cannot be reached changes nothing of the result.
  [[nodiscard]] bool AlreadyRun();
  // The owner answered the latest AlreadyRun's request to come forward.
  [[nodiscard]] bool BroughtForward() const { return FBroughtForward; }

 private:
  void OpenMapping();
  void CloseMapping();
  void StartServing();
  void StopServing();

  std::string FAppGUID;
  std::unique_ptr<platform::SharedMemory> hMapFile;  // null when inactive
  uint32_t FAppHandle = 0;
  PSharedMem FSharedMem = nullptr;
  uint32_t FMainFormHandle = 0;
  bool FAlreadyRun = false;
  bool FCheckOnly = false;
  bool FPutWindowOnTop = false;
  bool FBroughtForward = false;
  TNotifyEvent FOnBringForward;
  // The owner's channel and the thread that serves it; declared last, so
  // they go first and the serving thread never sees a member gone.
  std::unique_ptr<platform::RequestChannel> FRequests;
  std::unique_ptr<TThread> FServer;
};

// Creates the process-wide guard with AppGUID, AppInstance := AppHandle, Active := true and
// PutWindowOnTop, in this order; returns its AlreadyRun.
[[nodiscard]] bool AppAlreadyRun(uint32_t AppHandle, const std::string& AppGUID, bool PutWindowOnTop);
// The guard AppAlreadyRun created; nullptr before and after FreeAppOnlyOne.
[[nodiscard]] TOnlyOne* AppOnlyOne();
// Frees the process-wide guard. The program calls it as its last step: the
// kernel drops ownership when the process ends, but the block's name would
// stay behind until the next first instance reuses it.
void FreeAppOnlyOne();

// What a later start does once AppAlreadyRun said that another instance runs:
// writes one line to standard error telling so (the failure text of kind
// AnotherInstance) and whether the running one came forward, also without
// "/debug", and returns the exit code it ends with, AnotherInstance (3).
[[nodiscard]] int AnotherInstanceRunning();
// That line, without its line break.
[[nodiscard]] std::string AnotherInstanceMessage(bool broughtForward);

// The name of the request channel of the owner of block `appGUID` whose
// application handle is `appHandle`.
[[nodiscard]] std::string BringForwardChannelName(const std::string& appGUID, uint32_t appHandle);
