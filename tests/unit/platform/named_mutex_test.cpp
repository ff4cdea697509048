// The machine-wide named mutex, between real processes.

#include "platform/named_mutex.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/standin/machine.hpp"
#include "support/machine.hpp"

namespace fendrel::platform {
namespace {

constexpr const char* kName = "Global\\fendrelpluginmutex";
constexpr std::chrono::milliseconds kLong(60'000);

enum class Holder { kReleasesAfterAWhile, kHoldsUntilKilled };

// A second process that takes the mutex, tells the test so through a pipe,
// then either releases it (leaving a marker just before) or holds it.
class OtherProcess {
 public:
  OtherProcess(Holder holder, const std::filesystem::path& released_marker) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto [mutex, error] = NamedMutex::Create(kName);
      if (!mutex || mutex.Wait(kLong) != MutexWait::kAcquired) ::_exit(1);
      (void)!::write(fds[1], "A", 1);
      if (holder == Holder::kHoldsUntilKilled) ::pause();
      ::usleep(100'000);  // let the test start waiting
      test::WriteText(released_marker, "");
      mutex.Release();
      ::_exit(0);
    }
    ::close(fds[1]);
    char acquired = 0;
    EXPECT_EQ(::read(fds[0], &acquired, 1), 1);
    ::close(fds[0]);
  }
  ~OtherProcess() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(NamedMutex, SecondProcessWaitsForTheRelease) {
  test::StandInMachine machine("mutex");
  const auto released = machine.folder() / "released";
  OtherProcess other(Holder::kReleasesAfterAWhile, released);
  auto [mutex, error] = NamedMutex::Create(kName);
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(mutex.Wait(kLong), MutexWait::kAcquired);
  EXPECT_TRUE(std::filesystem::exists(released));
  mutex.Release();
  mutex.Close();
}

TEST(NamedMutex, KilledOwnerLeavesItAbandoned) {
  test::StandInMachine machine("mutex");
  OtherProcess other(Holder::kHoldsUntilKilled, {});
  other.Kill();
  auto [mutex, error] = NamedMutex::Create(kName);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex.Wait(kLong), MutexWait::kAbandoned);
  mutex.Release();
  // Released properly now: the next owner is told nothing of the past.
  auto [next, next_error] = NamedMutex::Create(kName);
  EXPECT_EQ(next.Wait(kLong), MutexWait::kAcquired);
}

TEST(NamedMutex, WaitTimesOutAndTheWaitScaleShortensItButNeverToNothing) {
  test::StandInMachine machine("mutex");
  OtherProcess other(Holder::kHoldsUntilKilled, {});
  auto [mutex, error] = NamedMutex::Create(kName);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex.Wait(std::chrono::milliseconds(20)), MutexWait::kTimedOut);
  // Scaled down, even a wait of hours ends soon.
  ASSERT_TRUE(standin::WriteWaitScale(machine.machine(), 1e-7).has_value());
  EXPECT_EQ(mutex.Wait(std::chrono::hours(1)), MutexWait::kTimedOut);
  // At scale 0 the wait is whole: plug-ins still take turns.
  ASSERT_TRUE(standin::WriteWaitScale(machine.machine(), 0).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mutex.Wait(std::chrono::milliseconds(300)), MutexWait::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(NamedMutex, EachMachineHasItsOwnAndNoMachineHasNone) {
  test::StandInMachine first("mutex-a");
  auto [held, held_error] = NamedMutex::Create(kName);
  ASSERT_EQ(held.Wait(kLong), MutexWait::kAcquired);
  {
    test::StandInMachine second("mutex-b");
    auto [other, other_error] = NamedMutex::Create(kName);
    EXPECT_EQ(other.Wait(std::chrono::milliseconds(0)), MutexWait::kAcquired);
  }
  // StandInMachine's end unset the variable: no machine, no mutex.
  auto [none, none_error] = NamedMutex::Create(kName);
  EXPECT_FALSE(none);
  EXPECT_TRUE(none_error.has_value());
  EXPECT_EQ(none.Wait(kLong), MutexWait::kFailed);
}

}  // namespace
}  // namespace fendrel::platform
