#include "startup/uOnlyOne.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "base/Thread.h"

namespace {

// A block name of this test alone, so that parallel runs never meet.
std::string UniqueName() {
  static int counter = 0;
  return "{kivra-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "}";
}

// Whether a block of that name exists for this user at all.
bool BlockExists(const std::string& name) {
  const std::string osName = "/" + name + "." + std::to_string(geteuid());
  const int fd = shm_open(osName.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A guard activated with the given settings.
std::unique_ptr<TOnlyOne> Guard(const std::string& name, uint32_t handle, bool putOnTop = true,
                                bool checkOnly = false) {
  auto g = std::make_unique<TOnlyOne>();
  g->SetAppGUID(name);
  g->SetAppInstance(handle);
  g->SetCheckOnly(checkOnly);
  g->SetActive(true);
  g->SetPutWindowOnTop(putOnTop);
  return g;
}

// AlreadyRun of a visitor in this process: the owner's answer needs this
// (the main) thread, so the visitor asks from another one meanwhile.
bool AlreadyRunServingMain(TOnlyOne& visitor) {
  auto result = std::async(std::launch::async, [&] { return visitor.AlreadyRun(); });
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) CheckSynchronize(10);
  return result.get();
}

}  // namespace

TEST(TOnlyOne, CreatedInactiveWithEverythingEmpty) {
  TOnlyOne g;
  EXPECT_FALSE(g.Active());
  EXPECT_EQ(g.AppGUID(), "");
  EXPECT_EQ(g.AppInstance(), 0u);
  EXPECT_EQ(g.MainFormHandle(), 0u);
  EXPECT_FALSE(g.CheckOnly());
  EXPECT_FALSE(g.PutWindowOnTop());
  EXPECT_EQ(g.Data(), "");
  EXPECT_FALSE(g.AlreadyRun());
}

TEST(TOnlyOne, FirstOwnsTheBlockASecondFindsItAndBringsTheFirstForward) {
  const std::string name = UniqueName();
  auto first = Guard(name, 4101);
  int broughtForward = 0;
  bool onMainThread = false;
  first->SetOnBringForward([&](TObject* Sender) {
    EXPECT_EQ(Sender, first.get());
    onMainThread = IsMainThread();
    ++broughtForward;
  });
  ASSERT_TRUE(first->Active());
  EXPECT_FALSE(first->AlreadyRun());
  EXPECT_EQ(first->AppInstance(), 4101u);

  auto second = Guard(name, 4202);
  ASSERT_TRUE(second->Active());
  // The visitor takes the owner's handles and never writes its own.
  EXPECT_EQ(second->AppInstance(), 4101u);
  EXPECT_EQ(second->MainFormHandle(), 0u);
  EXPECT_TRUE(AlreadyRunServingMain(*second));
  EXPECT_EQ(broughtForward, 1);
  EXPECT_TRUE(onMainThread);

  // The owner's later writes reach the record that visitors read, and its
  // requests follow its handle.
  first->SetMainFormHandle(77);
  first->SetAppInstance(4303);
  auto third = Guard(name, 4404);
  EXPECT_EQ(third->MainFormHandle(), 77u);
  EXPECT_EQ(third->AppInstance(), 4303u);
  EXPECT_TRUE(AlreadyRunServingMain(*third));
  EXPECT_EQ(broughtForward, 2);
}

TEST(TOnlyOne, WithoutPutWindowOnTopTheFirstIsNotTouched) {
  const std::string name = UniqueName();
  auto first = Guard(name, 1);
  std::atomic<int> broughtForward = 0;
  first->SetOnBringForward([&](TObject*) { ++broughtForward; });
  EXPECT_TRUE(Guard(name, 2, false)->AlreadyRun());
  // Requests are served in order: had the quiet visitor sent one, it would
  // have been handled before this one.
  EXPECT_TRUE(AlreadyRunServingMain(*Guard(name, 3, true)));
  EXPECT_EQ(broughtForward, 1);
}

TEST(TOnlyOne, AnUnreachableFirstInstanceStillCountsAsRunning) {
  const std::string name = UniqueName();
  auto first = Guard(name, 1);
  first->SetAppInstance(2);  // the record names a handle ...
  auto second = Guard(name, 3);
  first->SetActive(false);  // ... whose owner is gone while the visitor holds the block
  EXPECT_TRUE(second->AlreadyRun());
}

TEST(TOnlyOne, CheckOnlyNeverCreates) {
  const std::string name = UniqueName();
  auto probe = Guard(name, 1, true, true);
  EXPECT_FALSE(probe->Active());
  EXPECT_FALSE(probe->AlreadyRun());
  EXPECT_FALSE(BlockExists(name));

  auto first = Guard(name, 2);
  auto seen = Guard(name, 3, false, true);
  EXPECT_TRUE(seen->Active());
  EXPECT_TRUE(seen->AlreadyRun());
  EXPECT_EQ(seen->AppInstance(), 2u);
}

TEST(TOnlyOne, WritingActiveWithItsValueDoesNothing) {
  const std::string name = UniqueName();
  auto first = Guard(name, 1);
  first->SetData("kept");
  first->SetActive(true);  // a second opening would have made a fresh record
  EXPECT_EQ(first->Data(), "kept");
  EXPECT_FALSE(first->AlreadyRun());

  TOnlyOne idle;
  idle.SetActive(false);
  EXPECT_FALSE(idle.Active());
}

TEST(TOnlyOne, TheEndOfTheOwnerFreesTheNameForANewFirstInstance) {
  const std::string name = UniqueName();
  auto first = Guard(name, 1);
  first->SetData("old");
  first.reset();
  EXPECT_FALSE(BlockExists(name));
  auto next = Guard(name, 2);
  EXPECT_FALSE(next->AlreadyRun());
  EXPECT_EQ(next->Data(), "");
}

TEST(TOnlyOne, AKilledOwnerLeavesNothingThatKeepsLaterStartsOut) {
  const std::string name = UniqueName();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto owner = Guard(name, 9);
    owner->SetData("crashed");
    const char b = owner->Active() && !owner->AlreadyRun() ? 1 : 0;
    (void)!write(ready[1], &b, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  close(ready[0]);
  ASSERT_EQ(b, 1);
  EXPECT_TRUE(Guard(name, 1, false)->AlreadyRun());

  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(BlockExists(name));                      // a crash leaves the block ...
  EXPECT_FALSE(Guard(name, 2, true, true)->Active());  // ... which counts as none
  auto next = Guard(name, 3);
  EXPECT_TRUE(next->Active());
  EXPECT_FALSE(next->AlreadyRun());
  EXPECT_EQ(next->Data(), "");  // and starts afresh
}

TEST(TOnlyOne, DataKeepsAtMost1024CharactersAndAZeroOnlyWhenShorter) {
  const std::string name = UniqueName();
  auto first = Guard(name, 1);
  auto visitor = Guard(name, 2, false);
  struct Case {
    std::string written, read;
  };
  const std::string full(1024, 'x');
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"升级数据", "升级数据"},
      {full, full},
      {std::string(2000, 'y'), std::string(1024, 'y')},
      {"ab", "ab"},  // after a full record: the zero ends the shorter text
      {std::string(1023, 'z') + "升级", std::string(1023, 'z') + "升"},
  };
  for (const auto& c : cases) {
    first->SetData(c.written);
    EXPECT_EQ(first->Data(), c.read) << c.written.size();
    EXPECT_EQ(visitor->Data(), c.read) << c.written.size();
  }
  first->SetData(std::string(2000, 'w'));
  // No zero is written: the 1024 characters fill the field.
  EXPECT_EQ(first->Data().size(), 1024u);

  TOnlyOne inactive;
  inactive.SetData("ignored");
  EXPECT_EQ(inactive.Data(), "");
}

TEST(AppAlreadyRun, TheFirstCallOwnsALaterGuardFindsIt) {
  const std::string name = UniqueName();
  EXPECT_FALSE(AppAlreadyRun(11, name, true));
  ASSERT_NE(AppOnlyOne(), nullptr);
  EXPECT_TRUE(AppOnlyOne()->Active());
  EXPECT_TRUE(AppOnlyOne()->PutWindowOnTop());
  EXPECT_EQ(AppOnlyOne()->AppGUID(), name);
  EXPECT_EQ(Guard(name, 12, false)->AppInstance(), 11u);
  FreeAppOnlyOne();
  EXPECT_EQ(AppOnlyOne(), nullptr);
  EXPECT_FALSE(BlockExists(name));
}
