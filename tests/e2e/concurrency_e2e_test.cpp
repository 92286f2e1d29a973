// The real helper serving several connections at once: requests on different connections
// overlap, and a quit does not wait for another connection's request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/e2e/sandbox.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kFirst = "/Library/LaunchAgents/first.plist";
const std::string kSecond = "/Library/LaunchDaemons/second.plist";
// Long enough that a request started alongside another reaches launchctl before the other's
// launchctl ends; every call of the stand-in takes this long.
constexpr double kLaunchctlSeconds = 2;

class ConcurrencyTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox_.setLaunchctl(0, kLaunchctlSeconds);
  }
  // sendAsync() - Runs the signed client with `arguments` on a thread of its own.
  std::future<Outcome> sendAsync(std::vector<std::string> arguments) {
    return std::async(std::launch::async, [this, arguments] { return send(arguments); });
  }
  // waitForCalls() - Waits until launchctl was called `count` times; a guard ends the wait.
  void waitForCalls(std::size_t count) {
    for (int i = 0; i < 300 && sandbox_.launchctlCalls().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The stand-in logs each call as it starts. Served together, both unloads start before the
// first launchctl ends; served one after another, the load of whichever came first would be
// the second call.
TEST_F(ConcurrencyTest, RequestsOnTwoConnectionsAreInLaunchctlAtOnce) {
  std::future<Outcome> first = sendAsync({"save-and-load", kFirst, textFile_});
  std::future<Outcome> second = sendAsync({"save-and-load", kSecond, textFile_});
  EXPECT_EQ(first.get().out, "yes\n");
  EXPECT_EQ(second.get().out, "yes\n");

  Lines calls = sandbox_.launchctlCalls();
  ASSERT_EQ(calls.size(), 4u);
  Lines firstTwo(calls.begin(), calls.begin() + 2);
  std::sort(firstTwo.begin(), firstTwo.end());
  EXPECT_EQ(firstTwo, (Lines{"unload -w " + kFirst, "unload -w " + kSecond}));
}

// A quit ends the helper at once while another connection's request is still in launchctl:
// that request is never answered and never gets as far as its write.
TEST_F(ConcurrencyTest, QuitEndsTheHelperWhileAnotherRequestIsInLaunchctl) {
  std::future<Outcome> pending = sendAsync({"save-and-load", kFirst, textFile_});
  waitForCalls(1);
  ASSERT_EQ(sandbox_.launchctlCalls(), Lines{"unload -w " + kFirst});

  Outcome quit = sandbox_.client(client_, {"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  Outcome unanswered = pending.get();
  EXPECT_EQ(unanswered.status, 2);
  EXPECT_EQ(unanswered.out, "");
  EXPECT_EQ(sandbox_.stop(), "exit 0");
  EXPECT_EQ(sandbox_.launchctlCalls(), Lines{"unload -w " + kFirst});
  EXPECT_FALSE(fs::exists(sandbox_.host(kFirst)));
}

}  // namespace
}  // namespace e2e
