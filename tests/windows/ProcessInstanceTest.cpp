// The Windows units of processes, instances, secrets and system facts, where
// the POSIX tests cannot apply (signals, /bin/sh). The test program starts
// copies of itself as the children it needs; main() below routes them.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
// windows.h maps this name to OutputDebugStringA; the platform's is meant.
#undef OutputDebugString

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/Launch.h"
#include "platform/Processes.h"
#include "platform/RequestChannel.h"
#include "platform/Secrets.h"
#include "platform/SharedMemory.h"
#include "platform/Status.h"
#include "platform/SystemInfo.h"
#include "platform/Termination.h"

namespace {

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// This program's own arguments in UTF-8, exactly as the system split them.
std::vector<std::string> OwnArguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string SelfPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Narrow(path);
}

// A name no other test or run uses.
std::string UniqueName(const char* what) {
  return std::string("KivraTest.") + what + "." + std::to_string(GetCurrentProcessId());
}

std::string TempFile(const char* what) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  return Narrow(dir) + UniqueName(what);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Delivers a console control event to this process as the console does: the
// system's control routine runs the handlers on a thread of its own. Returns
// once they have run. (A console's GenerateConsoleCtrlEvent would need a
// console, which a test run may not have.)
void RaiseConsoleEvent(DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  ASSERT_NE(routine, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// The roles of a child copy of this program; each returns its exit code.
int RunChild(const std::vector<std::string>& args) {
  const std::string& role = args[1];
  if (role == "--write-args") {
    // Every argument after the file, one per line.
    std::ofstream out(args[2], std::ios::binary);
    for (std::size_t i = 3; i < args.size(); ++i) out << args[i] << '\n';
    return static_cast<int>(args.size() - 3);
  }
  if (role == "--exit") return std::atoi(args[2].c_str());
  if (role == "--wait-for-event") {
    // Makes the named event and ends with 5 once it is set.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, std::wstring(args[2].begin(), args[2].end()).c_str());
    return event && WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 ? 5 : 3;
  }
  if (role == "--relay") {
    // Runs the rest of the arguments as a program in this one's place.
    const auto end =
        platform::RunRelayingTermination(SelfPath(), std::vector<std::string>(args.begin() + 2, args.end()));
    return end ? end->exitCode : 4;
  }
  if (role == "--start-server") {
    // Starts a copy that serves the channel twice, asks once, and ends.
    auto child = platform::SpawnProcess(SelfPath(), {"--serve-twice", args[2]});
    if (!child) return 4;
    while (!platform::SendRequest(args[2], 10000).Ok()) Sleep(10);
    return 0;
  }
  if (role == "--serve-twice") {
    auto channel = platform::RequestChannel::Listen(args[2]);
    if (!channel) return 4;
    int served = 0;
    (*channel)->Serve([&] {
      if (++served == 2) (*channel)->Stop();
    });
    return 0;
  }
  if (role == "--own-block") {
    auto block = platform::SharedMemory::Open(args[2], 64, true);
    if (!block || !block->IsOwner()) return 2;
    std::memcpy(block->Data(), "alive", 6);
    Sleep(INFINITE);  // until it is terminated
  }
  return 99;
}

}  // namespace

TEST(SpawnProcess, ArgumentsArriveExactlyAndTheExitCodeComesBack) {
  const std::string out = TempFile("args");
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "quote\"inside",
                                         "trail\\",
                                         "trail space\\",
                                         "back\\\\\"q",
                                         "\xe4\xb8\xad\xe6\x96\x87",
                                         "tab\there"};
  std::vector<std::string> all = {"--write-args", out};
  all.insert(all.end(), args.begin(), args.end());
  auto child = platform::SpawnProcess(SelfPath(), all);
  ASSERT_TRUE(child.Ok()) << child.Error().Message();
  EXPECT_NE(child->Pid(), 0u);
  const auto code = child->Wait();
  ASSERT_TRUE(code.Ok()) << code.Error().Message();
  EXPECT_EQ(*code, static_cast<int>(args.size()));
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(ReadAll(out), expected);
  DeleteFileA(out.c_str());

  const auto waitedTwice = child->Wait();
  EXPECT_FALSE(waitedTwice.Ok());

  const auto missing = platform::SpawnProcess("C:\\nonexistent\\program.exe", {});
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Class(), platform::ErrorClass::NotFound) << missing.Error().Message();
  EXPECT_EQ(missing.Error().Object(), "C:\\nonexistent\\program.exe");
}

TEST(ShellOpen, StartsAnExecutableWithItsParametersWithoutWaiting) {
  const std::string out = TempFile("shell");
  // Not waited for: the child's file is complete once it reads as expected.
  ASSERT_TRUE(platform::ShellOpen(SelfPath(), "--write-args \"" + out + "\" one \"two words\"").Ok());
  while (ReadAll(out) != "one\ntwo words\n") Sleep(10);
  DeleteFileA(out.c_str());

  const platform::Status missing = platform::ShellOpen("C:\\nonexistent\\document.txt", "");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Class(), platform::ErrorClass::NotFound) << missing.Message();
}

// The text reaches standard error unchanged, with a line end, in one piece.
TEST(OutputDebugString, TextUnchangedPlusLineEnd) {
  const std::string file = TempFile("stderr");
  HANDLE sink = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(sink, INVALID_HANDLE_VALUE);
  const HANDLE before = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, sink);
  platform::OutputDebugString("line \xe4\xb8\xad 1");
  platform::OutputDebugString("");
  SetStdHandle(STD_ERROR_HANDLE, before);
  CloseHandle(sink);
  EXPECT_EQ(ReadAll(file), "line \xe4\xb8\xad 1\n\n");
  DeleteFileA(file.c_str());
}

TEST(RunRelayingTermination, GivesTheChildsExitCode) {
  for (const int code : {0, 7, 137}) {
    const auto end = platform::RunRelayingTermination(SelfPath(), {"--exit", std::to_string(code)});
    ASSERT_TRUE(end.Ok()) << end.Error().Message();
    EXPECT_EQ(*end, (platform::ProcessEnd{code, 0}));
  }
  const auto missing = platform::RunRelayingTermination("C:\\nonexistent\\program.exe", {});
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Class(), platform::ErrorClass::NotFound);
}

// The child has the console's events itself; this process neither ends nor
// takes them as its own termination requests while the child runs, and does
// again afterwards.
TEST(RunRelayingTermination, ConsoleEventsWhileTheChildRunsAreNotOurs) {
  ASSERT_TRUE(platform::InstallTerminationRequests().Ok());
  while (platform::ConsumeTerminationRequests()) {
  }
  const std::string name = UniqueName("relay");
  const std::wstring wideName(name.begin(), name.end());
  std::thread requester([&] {
    HANDLE started = nullptr;
    while (!(started = OpenEventW(EVENT_MODIFY_STATE, FALSE, wideName.c_str()))) Sleep(10);
    RaiseConsoleEvent(CTRL_C_EVENT);
    RaiseConsoleEvent(CTRL_BREAK_EVENT);
    SetEvent(started);
    CloseHandle(started);
  });
  const auto end = platform::RunRelayingTermination(SelfPath(), {"--wait-for-event", name});
  requester.join();
  ASSERT_TRUE(end.Ok()) << end.Error().Message();
  EXPECT_EQ(*end, (platform::ProcessEnd{5, 0}));
  EXPECT_FALSE(platform::ConsumeTerminationRequests());
  RaiseConsoleEvent(CTRL_C_EVENT);
  EXPECT_TRUE(platform::ConsumeTerminationRequests());
}

// A forced end of the process in whose place the child runs ends the child
// too; nothing else would tell it.
TEST(RunRelayingTermination, AKilledLauncherTakesItsChildAlong) {
  const std::string name = UniqueName("launched");
  auto launcher = platform::SpawnProcess(SelfPath(), {"--relay", "--own-block", name});
  ASSERT_TRUE(launcher.Ok()) << launcher.Error().Message();
  // The launched child owns the block once it runs.
  for (;;) {
    auto visitor = platform::SharedMemory::Open(name, 64, false);
    if (visitor && std::strcmp(static_cast<const char*>(visitor->Data()), "alive") == 0) break;
    Sleep(10);
  }
  ASSERT_TRUE(platform::TerminateProcess(launcher->Pid()).Ok());
  ASSERT_TRUE(launcher->Wait().Ok());
  // The block loses its owner once the child has gone too.
  while (platform::SharedMemory::Open(name, 64, false).Ok()) Sleep(10);
}

// Only the child itself ends with the launcher: a program that the child
// starts (the host application after an update) outlives them both.
TEST(RunRelayingTermination, WhatTheChildStartsOutlivesTheLauncher) {
  const std::string name = UniqueName("outlives");
  // The child starts a server, makes sure it serves, and ends.
  const auto end = platform::RunRelayingTermination(SelfPath(), {"--start-server", name});
  ASSERT_TRUE(end.Ok()) << end.Error().Message();
  ASSERT_EQ(*end, (platform::ProcessEnd{0, 0}));
  // The launch is over and its job gone; the server still answers (and ends).
  const platform::Status answered = platform::SendRequest(name, 10000);
  EXPECT_TRUE(answered.Ok()) << answered.Message();
}

// One process-wide installation serves every case here; each event is
// pending as soon as RaiseConsoleEvent returns.
TEST(TerminationRequests, EachIsConsumedOnceAndAWatchWakesAnotherThreadForIt) {
  ASSERT_TRUE(platform::InstallTerminationRequests().Ok());
  ASSERT_TRUE(platform::InstallTerminationRequests().Ok());  // once; later calls do nothing
  while (platform::ConsumeTerminationRequests()) {
  }

  RaiseConsoleEvent(CTRL_BREAK_EVENT);
  EXPECT_TRUE(platform::ConsumeTerminationRequests());
  EXPECT_FALSE(platform::ConsumeTerminationRequests());

  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  bool onOtherThread = true;
  const auto waitForWakes = [&](int n) {
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return wakes >= n; });
  };
  RaiseConsoleEvent(CTRL_C_EVENT);  // before the watch: it wakes for it at once
  {
    const std::thread::id caller = std::this_thread::get_id();
    auto watch = platform::TerminationWatch::Start([&] {
      std::lock_guard lock(mutex);
      ++wakes;
      onOtherThread = onOtherThread && std::this_thread::get_id() != caller;
      woken.notify_all();
    });
    ASSERT_TRUE(watch.Ok()) << watch.Error().Message();
    waitForWakes(1);
    EXPECT_TRUE(platform::ConsumeTerminationRequests());
    EXPECT_FALSE(platform::ConsumeTerminationRequests());

    RaiseConsoleEvent(CTRL_BREAK_EVENT);
    waitForWakes(2);
    EXPECT_TRUE(platform::ConsumeTerminationRequests());
    EXPECT_FALSE(platform::ConsumeTerminationRequests());
  }
  // The watch has stopped: requests are still kept, nobody is woken.
  RaiseConsoleEvent(CTRL_BREAK_EVENT);
  EXPECT_TRUE(platform::ConsumeTerminationRequests());
  std::lock_guard lock(mutex);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(onOtherThread);
}

TEST(ProcessSnapshot, ListsThisProgramByFileNameInAscendingOrder) {
  const auto snapshot = platform::ProcessSnapshot();
  ASSERT_TRUE(snapshot.Ok()) << snapshot.Error().Message();
  const std::string self = SelfPath();
  const std::string name = self.substr(self.find_last_of("\\/") + 1);
  bool found = false;
  for (std::size_t i = 0; i < snapshot->size(); ++i) {
    const auto& e = (*snapshot)[i];
    if (i > 0) {
      EXPECT_LT((*snapshot)[i - 1].pid, e.pid);
    }
    if (e.pid == platform::CurrentProcessId()) {
      found = true;
      EXPECT_EQ(e.exeName, name);
    }
  }
  EXPECT_TRUE(found);
}

// The owner holds the named mutex; a visitor sees its bytes; a killed owner
// never keeps a later process from owning the block.
TEST(SharedMemory, VisitorsSeeTheOwnersBytesAndAKilledOwnerLocksNobodyOut) {
  const std::string name = UniqueName("shm");
  const auto missing = platform::SharedMemory::Open(name, 64, false);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Class(), platform::ErrorClass::NotFound) << missing.Error().Message();

  {
    auto owner = platform::SharedMemory::Open(name, 64, true);
    ASSERT_TRUE(owner.Ok()) << owner.Error().Message();
    EXPECT_TRUE(owner->IsOwner());
    std::memcpy(owner->Data(), "hello", 6);
    auto visitor = platform::SharedMemory::Open(name, 64, true);
    ASSERT_TRUE(visitor.Ok()) << visitor.Error().Message();
    EXPECT_FALSE(visitor->IsOwner());
    EXPECT_STREQ(static_cast<const char*>(visitor->Data()), "hello");
    platform::SharedMemory moved = std::move(*owner);
    EXPECT_TRUE(moved.IsOwner());
    EXPECT_FALSE(owner->IsOwner());
    EXPECT_EQ(owner->Data(), nullptr);
  }
  const auto gone = platform::SharedMemory::Open(name, 64, false);
  ASSERT_FALSE(gone.Ok());
  EXPECT_EQ(gone.Error().Class(), platform::ErrorClass::NotFound);

  // Another process owns it until it is killed.
  const std::string killedName = UniqueName("killed");
  auto child = platform::SpawnProcess(SelfPath(), {"--own-block", killedName});
  ASSERT_TRUE(child.Ok()) << child.Error().Message();
  for (;;) {
    auto visitor = platform::SharedMemory::Open(killedName, 64, false);
    if (visitor && std::strcmp(static_cast<const char*>(visitor->Data()), "alive") == 0) {
      EXPECT_FALSE(visitor->IsOwner());
      break;
    }
    Sleep(10);
  }
  {
    // A visitor holds the block across the owner's end: the block outlives
    // the owner, but its ownership does not.
    auto visitor = platform::SharedMemory::Open(killedName, 64, true);
    ASSERT_TRUE(visitor.Ok()) << visitor.Error().Message();
    ASSERT_FALSE(visitor->IsOwner());
    ASSERT_TRUE(platform::TerminateProcess(child->Pid()).Ok());
    const auto code = child->Wait();
    ASSERT_TRUE(code.Ok()) << code.Error().Message();
    EXPECT_EQ(*code, 137);
    auto next = platform::SharedMemory::Open(killedName, 64, true);
    ASSERT_TRUE(next.Ok()) << next.Error().Message();
    EXPECT_TRUE(next->IsOwner());
    EXPECT_EQ(static_cast<const char*>(next->Data())[0], '\0');  // the dead owner's bytes are gone
  }
}

TEST(RequestChannel, AServedRequestIsAnsweredAnUnservedOneTimesOut) {
  const std::string name = UniqueName("channel");
  auto channel = platform::RequestChannel::Listen(name);
  ASSERT_TRUE(channel.Ok()) << channel.Error().Message();
  const auto taken = platform::RequestChannel::Listen(name);
  EXPECT_FALSE(taken.Ok());  // one listener per name

  int handled = 0;
  std::thread server([&] { (*channel)->Serve([&] { ++handled; }); });
  for (int i = 0; i < 3; ++i) {
    const platform::Status answered = platform::SendRequest(name, 10000);
    EXPECT_TRUE(answered.Ok()) << answered.Message();
  }
  (*channel)->Stop();
  server.join();
  EXPECT_EQ(handled, 3);

  const std::string idleName = UniqueName("idle");
  auto idle = platform::RequestChannel::Listen(idleName);
  ASSERT_TRUE(idle.Ok()) << idle.Error().Message();
  const platform::Status unanswered = platform::SendRequest(idleName, 50);
  ASSERT_FALSE(unanswered.Ok());
  EXPECT_EQ(unanswered.Error().Class(), platform::ErrorClass::TimedOut) << unanswered.Message();

  const platform::Status nobody = platform::SendRequest(UniqueName("nobody"), 1000);
  ASSERT_FALSE(nobody.Ok());
  EXPECT_EQ(nobody.Error().Class(), platform::ErrorClass::NotFound) << nobody.Message();
}

TEST(Secrets, RoundTripAndDamagedDataGivesNothing) {
  const std::string clear = "p\xc3\xa4ss word";
  const auto sealed = platform::ProtectSecret(clear);
  ASSERT_TRUE(sealed.Ok()) << sealed.Error().Message();
  EXPECT_EQ(sealed->find(clear), std::string::npos);
  const auto opened = platform::UnprotectSecret(*sealed);
  ASSERT_TRUE(opened.Ok()) << opened.Error().Message();
  EXPECT_EQ(*opened, clear);

  std::string damaged = *sealed;
  damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 0x55);
  for (const std::string& bad : {damaged, std::string(), std::string("not sealed at all")})
    EXPECT_FALSE(platform::UnprotectSecret(bad).Ok()) << bad.size();
}

TEST(SystemInfo, NamesTheSystemAndTheMachine) {
  const std::string os = platform::OsDescription();
  EXPECT_EQ(os.rfind("Windows NT ", 0), 0u) << os;
  EXPECT_NE(os.find(" x86_64"), std::string::npos) << os;
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &size));
  EXPECT_EQ(platform::ComputerName(), Narrow(buf));
}

int main(int argc, char** argv) {
  const std::vector<std::string> args = OwnArguments();
  if (args.size() >= 2 && args[1].rfind("--", 0) == 0 && args[1].rfind("--gtest", 0) != 0) return RunChild(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
