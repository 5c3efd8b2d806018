// The pieces of one working instance per user: the owned shared-memory
// block, the request channel and the termination requests, each failing with
// the error class its interface promises.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Durable.h"
#include "platform/Files.h"
#include "platform/RequestChannel.h"
#include "platform/SharedMemory.h"
#include "platform/Status.h"
#include "platform/Termination.h"
#include "testlib/TestUtil.h"

using testutil::TempDir;

namespace {

// A name no other test or run uses.
std::string UniqueName(const char* what) { return std::string("KivraTest.") + what + "." + std::to_string(getpid()); }

}  // namespace

TEST(SharedMemory, OneOwnerVisitorsSeeItsBytesAndNoOwnerMeansNotFound) {
  ASSERT_EQ(testutil::IsolateSharedMemory(), "");
  const std::string name = UniqueName("shm");
  const auto missing = platform::SharedMemory::Open(name, 64, false);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Class(), platform::ErrorClass::NotFound) << missing.Error().Message();
  {
    auto owner = platform::SharedMemory::Open(name, 64, true);
    ASSERT_TRUE(owner.Ok()) << owner.Error().Message();
    EXPECT_TRUE(owner->IsOwner());
    std::memcpy(owner->Data(), "hello", 6);
    auto visitor = platform::SharedMemory::Open(name, 64, false);
    ASSERT_TRUE(visitor.Ok()) << visitor.Error().Message();
    EXPECT_FALSE(visitor->IsOwner());
    EXPECT_STREQ(static_cast<const char*>(visitor->Data()), "hello");
    platform::SharedMemory moved = std::move(*owner);  // ownership moves with the object
    EXPECT_TRUE(moved.IsOwner());
    EXPECT_FALSE(owner->IsOwner());
    EXPECT_EQ(owner->Data(), nullptr);
  }
  // The owner has gone: the block went with it.
  const auto gone = platform::SharedMemory::Open(name, 64, false);
  ASSERT_FALSE(gone.Ok());
  EXPECT_EQ(gone.Error().Class(), platform::ErrorClass::NotFound);
}

TEST(RequestChannel, AServedRequestIsAnsweredAnUnservedOneTimesOut) {
  const std::string name = UniqueName("channel");
  auto channel = platform::RequestChannel::Listen(name);
  ASSERT_TRUE(channel.Ok()) << channel.Error().Message();
  const auto taken = platform::RequestChannel::Listen(name);
  EXPECT_FALSE(taken.Ok());  // one listener per name

  int handled = 0;
  std::thread server([&] { (*channel)->Serve([&] { ++handled; }); });
  const platform::Status answered = platform::SendRequest(name, 10000);
  (*channel)->Stop();
  server.join();
  EXPECT_TRUE(answered.Ok()) << answered.Message();
  EXPECT_EQ(handled, 1);

  // Listening but not serving: the request is taken in and never answered.
  const std::string idleName = UniqueName("idle");
  auto idle = platform::RequestChannel::Listen(idleName);
  ASSERT_TRUE(idle.Ok()) << idle.Error().Message();
  const platform::Status unanswered = platform::SendRequest(idleName, 50);
  ASSERT_FALSE(unanswered.Ok());
  EXPECT_EQ(unanswered.Error().Class(), platform::ErrorClass::TimedOut) << unanswered.Message();
}

TEST(ErrorClasses, CreatingOverAnExistingFileAndLinkingAcrossFileSystems) {
  TempDir dir;
  const std::string file = dir / "key";
  ASSERT_TRUE(platform::CreatePrivateFile(file, "1").Ok());
  const platform::Status again = platform::CreatePrivateFile(file, "2");
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Error().Class(), platform::ErrorClass::AlreadyExists) << again.Message();
  EXPECT_FALSE(platform::IsNoHardLinkError(again.Error()));

  // /dev/shm is a file system of its own.
  const std::string elsewhere = "/dev/shm/" + UniqueName("link");
  const platform::Status linked = platform::LinkReplace(file, elsewhere, elsewhere + ".tmp");
  ASSERT_FALSE(linked.Ok());
  EXPECT_TRUE(platform::IsNoHardLinkError(linked.Error())) << linked.Message();
  EXPECT_FALSE(platform::PathExists(elsewhere));
}

// One process-wide installation serves every case here; each signal is sent
// to this thread and is pending as soon as raise returns.
TEST(TerminationRequests, EachIsConsumedOnceAndAWatchWakesAnotherThreadForIt) {
  ASSERT_TRUE(platform::InstallTerminationRequests().Ok());
  ASSERT_TRUE(platform::InstallTerminationRequests().Ok());  // once; later calls do nothing
  while (platform::ConsumeTerminationRequests()) {
  }

  raise(SIGTERM);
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
  raise(SIGINT);  // before the watch: it wakes for it at once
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

    raise(SIGTERM);
    waitForWakes(2);
    EXPECT_TRUE(platform::ConsumeTerminationRequests());
    EXPECT_FALSE(platform::ConsumeTerminationRequests());
  }
  // The watch has stopped: requests are still kept, nobody is woken.
  raise(SIGTERM);
  EXPECT_TRUE(platform::ConsumeTerminationRequests());
  std::lock_guard lock(mutex);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(onOtherThread);
}
