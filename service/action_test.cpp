/*
 * Checks how Action handles requests through recording platforms, so that no real job is touched,
 * except in one test that works inside a scratch folder. RunActionTest rows list every event a
 * RecordingPlatform sees, with the reply recorded last by the test's own callback, so each row
 * fixes both the steps and their order. RunPathTest covers launchctl's arguments and status, and
 * RunActionOnDiskTest runs saves and removals over real files with a shell-script launchctl.
 * ActionSharedTest checks the shared object across threads. ConcurrentRequestsTest uses
 * HoldingPlatform to show that requests run side by side and that a quit does not wait for a held
 * request.
 */
#include "service/action.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "service/recording_platform.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/scratch_folder.hpp"

namespace service {
namespace {

using testkit::PrintTo;

using plist::Dictionary;
using plist::Value;

// The event strings the rows expect. A run shows each argument in brackets, a write shows its text
// between angle brackets, and a pause shows its duration.
const std::string kJob = "/Library/LaunchAgents/job.plist";
const std::string kOld = "/Library/LaunchDaemons/old.plist";
const std::string kUnload = "run /bin/launchctl [unload] [-w] [" + kJob + "]";
const std::string kLoad = "run /bin/launchctl [load] [-w] [" + kJob + "]";
const std::string kWrite = "write " + kJob + " <<plist/>>";
const std::string kPause = "pause 100ms";

// Holds everything a save needs except the type, which each row supplies; Value takes integers,
// reals, booleans, strings and data here.
Dictionary saveRequest(Value type) {
  return {{"type", std::move(type)}, {"path", Value(kJob)}, {"plistString", Value("<plist/>")}};
}
// Takes the request by value and returns the changed copy, so rows can chain with and without on
// one base.
Dictionary with(Dictionary request, const std::string& key, Value value) {
  request.insert_or_assign(key, std::move(value));
  return request;
}
Dictionary without(Dictionary request, const std::string& key) {
  request.erase(key);
  return request;
}

struct RequestCase {
  std::string description;
  Dictionary request;
  std::vector<std::string> events;  // what the recording Platform saw, then the reply
  // A lambda without captures converts to a function pointer, and the default sets nothing.
  void (*setUp)(RecordingPlatform&) = [](RecordingPlatform&) {};
};

class RunActionTest : public testing::TestWithParam<RequestCase> {};

// Each test uses its own Action over the recording platform, not the shared one. The reply writes
// into the same event list, so its place in that list shows it came after every other step.
TEST_P(RunActionTest, DoesExactlyThisInOrderThenRepliesOnce) {
  RecordingPlatform os;
  GetParam().setUp(os);
  Action(os).runAction(GetParam().request,
                       [&os](bool result) { os.record(result ? "reply yes" : "reply no"); });
  EXPECT_EQ(os.events(), GetParam().events);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Every refusal here replies no with no other event, because all checks come before the first
// change. The one exception is a removal, which prints its deletePath as received before checking
// it. A type given as a string, as data, or as NaN or infinity gives no integer. Numbers outside 0
// to 3, however large, also reply no.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RunActionTest,
    testing::Values(
        RequestCase{"NoType", without(saveRequest(0), "type"), {"reply no"}},
        RequestCase{"TypeStringOfDigits", saveRequest("0"), {"reply no"}},
        RequestCase{"TypeData", saveRequest(plist::Data{}), {"reply no"}},
        RequestCase{"TypeFour", saveRequest(4), {"reply no"}},
        RequestCase{"TypeMinusOne", saveRequest(-1), {"reply no"}},
        RequestCase{"TypeLargestSigned",
                    saveRequest(std::numeric_limits<std::int64_t>::max()),
                    {"reply no"}},
        RequestCase{"TypeUnsignedAboveSigned", saveRequest(std::uint64_t{1} << 63), {"reply no"}},
        RequestCase{"TypeNaN", saveRequest(std::nan("")), {"reply no"}},
        RequestCase{"TypeInfinity", saveRequest(kInfinity), {"reply no"}},
        RequestCase{"SaveWithoutText", without(saveRequest(0), "plistString"), {"reply no"}},
        RequestCase{"SaveTextNotString", with(saveRequest(0), "plistString", 5), {"reply no"}},
        RequestCase{"SaveWithoutPath", without(saveRequest(1), "path"), {"reply no"}},
        RequestCase{
            "SavePathNotString", with(saveRequest(1), "path", plist::Data{'/'}), {"reply no"}},
        RequestCase{
            "SavePathOutside", with(saveRequest(0), "path", "/etc/job.plist"), {"reply no"}},
        RequestCase{"SavePathIsFolder",
                    with(saveRequest(1), "path", "/Library/LaunchAgents/"),
                    {"reply no"}},
        RequestCase{"SavePathLeavesThroughDotDot",
                    with(saveRequest(0), "path", "/Library/LaunchAgents/../../etc/x"),
                    {"reply no"}},
        RequestCase{"SaveDeletePathOutside",
                    with(saveRequest(0), "deletePath", "/etc/passwd"),
                    {"reply no"}},
        RequestCase{
            "RemoveWithoutDeletePath", Dictionary{{"type", 2}, {"path", kJob}}, {"reply no"}},
        RequestCase{
            "RemoveDeletePathNotString", Dictionary{{"type", 2}, {"deletePath", 1}}, {"reply no"}},
        RequestCase{"RemoveOutsidePrintedThenRefused",
                    Dictionary{{"type", 2}, {"deletePath", "/etc/../etc/passwd"}},
                    {"print /etc/../etc/passwd", "reply no"}}),
    testkit::kDescriptionName);

// A real or boolean type counts as an integer: -0.5 and false as 0 here, 1.7 and true as 1 below,
// and 3.5 as 3 for a quit. A save always unloads first and pauses after writing, whatever the
// unload or the write returned. A deletePath is removed after the pause, even when the write
// failed, and the outcome of that removal does not change the reply. Keys other than the known
// ones are ignored, and paths are acted on in standardized form.
INSTANTIATE_TEST_SUITE_P(
    Save, RunActionTest,
    testing::Values(
        RequestCase{"Save", saveRequest(0), {kUnload, kWrite, kPause, "reply yes"}},
        RequestCase{
            "TypeMinusHalfIsSave", saveRequest(-0.5), {kUnload, kWrite, kPause, "reply yes"}},
        RequestCase{"TypeFalseIsSave", saveRequest(false), {kUnload, kWrite, kPause, "reply yes"}},
        RequestCase{"UnloadStatusIgnored",
                    saveRequest(0),
                    {kUnload, kWrite, kPause, "reply yes"},
                    [](RecordingPlatform& os) { os.runStatus["unload"] = std::nullopt; }},
        RequestCase{"WriteFails",
                    saveRequest(0),
                    {kUnload, kWrite, kPause, "reply no"},
                    [](RecordingPlatform& os) { os.writeSucceeds = false; }},
        RequestCase{"EmptyText",
                    with(saveRequest(0), "plistString", ""),
                    {kUnload, "write " + kJob + " <>", kPause, "reply yes"}},
        RequestCase{"RemovesDeletePathAfterPause",
                    with(saveRequest(0), "deletePath", kOld),
                    {kUnload, kWrite, kPause, "remove " + kOld, "reply yes"}},
        RequestCase{"RemovesEvenWhenWriteFails",
                    with(saveRequest(0), "deletePath", kOld),
                    {kUnload, kWrite, kPause, "remove " + kOld, "reply no"},
                    [](RecordingPlatform& os) { os.writeSucceeds = false; }},
        RequestCase{"RemovalOutcomeIgnored",
                    with(saveRequest(0), "deletePath", kOld),
                    {kUnload, kWrite, kPause, "remove " + kOld, "reply yes"},
                    [](RecordingPlatform& os) { os.removeSucceeds = false; }},
        RequestCase{"DeletePathNotStringCountsAsAbsent",
                    with(saveRequest(0), "deletePath", 7),
                    {kUnload, kWrite, kPause, "reply yes"}},
        RequestCase{"PresentErrorAndTestPathIgnored",
                    with(with(saveRequest(0), "presentError", false), "testPath", "/etc/passwd"),
                    {kUnload, kWrite, kPause, "reply yes"}},
        RequestCase{"DeletePathStandardized",
                    with(saveRequest(0), "deletePath", "/Library/LaunchDaemons/./x/../old.plist/"),
                    {kUnload, kWrite, kPause, "remove " + kOld, "reply yes"}}),
    testkit::kDescriptionName);

// A load comes between the write and the pause, and only after a successful write; its status
// alone then decides the reply. When deletePath names the saved file itself, that file is written,
// loaded and then removed after the pause, and the reply is still yes.
INSTANTIATE_TEST_SUITE_P(
    SaveAndLoad, RunActionTest,
    testing::Values(
        RequestCase{"SaveAndLoad", saveRequest(1), {kUnload, kWrite, kLoad, kPause, "reply yes"}},
        RequestCase{"TypeTrueIsSaveAndLoad",
                    saveRequest(true),
                    {kUnload, kWrite, kLoad, kPause, "reply yes"}},
        RequestCase{"TypeOnePointSevenIsSaveAndLoad",
                    saveRequest(1.7),
                    {kUnload, kWrite, kLoad, kPause, "reply yes"}},
        RequestCase{"LoadFails",
                    saveRequest(1),
                    {kUnload, kWrite, kLoad, kPause, "reply no"},
                    [](RecordingPlatform& os) { os.runStatus["load"] = 1; }},
        RequestCase{"LoadKilledOrNotStarted",
                    saveRequest(1),
                    {kUnload, kWrite, kLoad, kPause, "reply no"},
                    [](RecordingPlatform& os) { os.runStatus["load"] = std::nullopt; }},
        RequestCase{"WriteFailsSoNoLoad",
                    with(saveRequest(1), "deletePath", kOld),
                    {kUnload, kWrite, kPause, "remove " + kOld, "reply no"},
                    [](RecordingPlatform& os) { os.writeSucceeds = false; }},
        RequestCase{"ActsOnStandardizedPath",
                    with(saveRequest(1), "path", "/Library/LaunchAgents//sub/../job.plist/"),
                    {kUnload, kWrite, kLoad, kPause, "reply yes"}},
        RequestCase{"DeletePathEqualsPath",
                    with(saveRequest(1), "deletePath", kJob),
                    {kUnload, kWrite, kLoad, kPause, "remove " + kJob, "reply yes"}}),
    testkit::kDescriptionName);

// A removal ignores "path", prints deletePath exactly as received, and then acts on its
// standardized form. Only the removal's outcome decides the reply, not the unload status. A quit
// records "exit 0" and nothing else, because its reply is never called.
INSTANTIATE_TEST_SUITE_P(
    RemoveAndQuit, RunActionTest,
    testing::Values(
        RequestCase{"Remove",
                    Dictionary{{"type", 2}, {"deletePath", kJob}, {"path", "/etc/x"}},
                    {"print " + kJob, kUnload, kPause, "remove " + kJob, "reply yes"}},
        RequestCase{"RemovePrintsAsReadActsStandardized",
                    Dictionary{{"type", 2}, {"deletePath", "/Library//LaunchAgents/./job.plist"}},
                    {"print /Library//LaunchAgents/./job.plist", kUnload, kPause, "remove " + kJob,
                     "reply yes"}},
        RequestCase{"RemoveOfMissingFile",
                    Dictionary{{"type", 2}, {"deletePath", kJob}},
                    {"print " + kJob, kUnload, kPause, "remove " + kJob, "reply no"},
                    [](RecordingPlatform& os) {
                      // The unload fails as it would for a file that was never loaded; only the
                      // failed removal makes the reply no.
                      os.runStatus["unload"] = 1;
                      os.removeSucceeds = false;
                    }},
        RequestCase{"Quit", with(with(saveRequest(3), "deletePath", kJob), "type", 3), {"exit 0"}},
        RequestCase{"ThreePointFiveIsQuit", saveRequest(3.5), {"exit 0"}}),
    testkit::kDescriptionName);

struct RunPathCase {
  std::string description;
  std::optional<int> status;
  bool result;
};

class RunPathTest : public testing::TestWithParam<RunPathCase> {};

// The command and the path reach launchctl as separate arguments, unchanged, so spaces and quotes
// need no escaping. runStatus is set under the command this call passes.
TEST_P(RunPathTest, RunsLaunchctlWithCommandFlagPathAndReadsStatus) {
  RecordingPlatform os;
  os.runStatus["bogus word"] = GetParam().status;
  EXPECT_EQ(Action(os).runPath("/Library/Launch Agents/\"a\" b", "bogus word"), GetParam().result);
  EXPECT_EQ(os.events(),
            std::vector<std::string>{
                "run /bin/launchctl [bogus word] [-w] [/Library/Launch Agents/\"a\" b]"});
}

// Only a normal exit with status 0 gives true. An absent status, as for a signal or a program that
// never started, gives false.
INSTANTIATE_TEST_SUITE_P(Statuses, RunPathTest,
                         testing::Values(RunPathCase{"ExitZero", 0, true},
                                         RunPathCase{"ExitOne", 1, false},
                                         RunPathCase{"SignalOrNotStarted", std::nullopt, false}),
                         testkit::kDescriptionName);

// The dispatcher over the real POSIX operations, with the job folders and launchctl moved
// into a temporary folder so that nothing outside it is touched.
class MovedRootPlatform : public platform::Platform {
 public:
  explicit MovedRootPlatform(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<int> run(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    // The program path is moved too, so /bin/launchctl becomes the script inside the root. Its
    // arguments are not moved, which is why the log records the unmoved job path.
    return real_.run(moved(program), arguments);
  }
  bool writeAtomically(const std::string& path, std::string_view text) override {
    return real_.writeAtomically(moved(path), text);
  }
  bool removeItem(const std::string& path) override { return real_.removeItem(moved(path)); }
  void pause(std::chrono::milliseconds duration) override { real_.pause(duration); }
  // Keeps each line instead of printing it, so the test can compare what a removal prints.
  void printLine(std::string_view line) override { printed_.push_back(std::string(line)); }
  // Does nothing, so no request can end the test process.
  void exitProcess(int) override {}

  // Uses plain concatenation because std::filesystem's operator/ with an absolute right side such
  // as kJob would replace the root instead of appending to it.
  std::string moved(const std::string& path) const { return root_.string() + path; }
  std::vector<std::string> printed_;

 private:
  std::filesystem::path root_;
  platform::Platform& real_ = platform::posixPlatform();
};

TEST(RunActionOnDiskTest, SavesLoadsAndRemovesRealFiles) {
  namespace fs = std::filesystem;
  const testkit::ScratchFolder folder("action");
  const fs::path root = folder.path();
  // Only the job folder and bin exist under the root; the save creates the job file itself.
  fs::create_directories(root / "Library/LaunchAgents");
  fs::create_directories(root / "bin");
  {
    std::ofstream launchctl(root / "bin/launchctl");
    // The script appends its arguments to launchctl.log, so each launchctl call leaves one line.
    launchctl << "#!/bin/sh\necho \"$@\" >> '" << (root / "launchctl.log").string() << "'\n";
  }
  // owner_all replaces the file's permissions with read, write and execute for the owner, so the
  // script can be run.
  fs::permissions(root / "bin/launchctl", fs::perms::owner_all);
  MovedRootPlatform os(root);
  Action action(os);
  std::vector<bool> replies;
  auto reply = [&replies](bool result) { replies.push_back(result); };

  // Save and load: the script logs an unload and then a load, and the file ends up holding the
  // text.
  action.runAction(saveRequest(1), reply);
  std::ifstream written(os.moved(kJob));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "<plist/>");
  action.runAction(Dictionary{{"type", 2}, {"deletePath", kJob}}, reply);
  // The second removal finds no file. It still prints and unloads, but replies no.
  action.runAction(Dictionary{{"type", 2}, {"deletePath", kJob}}, reply);

  EXPECT_FALSE(fs::exists(os.moved(kJob)));
  EXPECT_EQ(replies, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(os.printed_, (std::vector<std::string>{kJob, kJob}));
  std::ifstream log(root / "launchctl.log");
  // Four calls: the unload and load from the save, then one unload for each removal.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}),
            "unload -w " + kJob + "\nload -w " + kJob + "\nunload -w " + kJob + "\nunload -w " +
                kJob + "\n");
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Eight threads race on the first call. Each must get the same object that later calls also
// return.
TEST(ActionSharedTest, OneObjectForEveryCallerAndThread) {
  std::vector<Action*> seen(8);
  std::vector<std::thread> threads;
  for (Action*& slot : seen) threads.emplace_back([&slot] { slot = &Action::shared(); });
  for (std::thread& thread : threads) thread.join();
  for (Action* object : seen) EXPECT_EQ(object, &Action::shared());
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// A recording platform that holds every caller of one operation ("run" or "pause") inside it
// until `releaseAtInside` callers are inside at once or the process was asked to end. A
// dispatcher that served requests one after another would never get there: a guard then
// lets everyone go, so that the test fails instead of hanging.
class HoldingPlatform : public RecordingPlatform {
 public:
  // `heldIn` names the operation that holds its callers, "run" or "pause". `releaseAtInside` is
  // how many callers must be inside at once before all may go.
  HoldingPlatform(std::string heldIn, int releaseAtInside)
      : heldIn_(std::move(heldIn)), releaseAtInside_(releaseAtInside) {}

  std::optional<int> run(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    // The event is recorded before holding, so the list shows the step as entered while its caller
    // waits.
    std::optional<int> status = RecordingPlatform::run(program, arguments);
    if (heldIn_ == "run") hold();
    return status;
  }
  void pause(std::chrono::milliseconds duration) override {
    RecordingPlatform::pause(duration);
    if (heldIn_ == "pause") hold();
  }
  // Records the exit and, instead of ending the process, sets exited_ so that every held caller
  // goes on.
  void exitProcess(int status) override {
    RecordingPlatform::exitProcess(status);
    std::lock_guard lock(mutex_);
    exited_ = true;
    changed_.notify_all();
  }

  // waitUntilInside() - Blocks until `callers` are held at once (or the guard ran out).
  void waitUntilInside(int callers) {
    std::unique_lock lock(mutex_);
    // wait_for gives up after kGuard even if the count is never reached, and the test then fails
    // on its own checks.
    changed_.wait_for(lock, kGuard, [&] { return inside_ >= callers; });
  }
  // mostInsideAtOnce() - The most callers that were held at the same time.
  int mostInsideAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostInside_;
  }

 private:
  static constexpr std::chrono::seconds kGuard{10};

  // Entering raises inside_, and mostInside_ if needed, then wakes every waiter so that held
  // callers and waitUntilInside see the change. Release depends on mostInside_, not on inside_.
  // With releaseAtInside_ at 2, the second caller to enter makes mostInside_ 2, both go on, and
  // any later caller passes straight through.
  void hold() {
    std::unique_lock lock(mutex_);
    mostInside_ = std::max(mostInside_, ++inside_);
    changed_.notify_all();
    auto released = [&] { return exited_ || gaveUp_ || mostInside_ >= releaseAtInside_; };
    // On timeout gaveUp_ stays set, so this caller and every later one are released at once
    // instead of each waiting another kGuard.
    if (!changed_.wait_for(lock, kGuard, released)) {
      gaveUp_ = true;
      changed_.notify_all();
    }
    // Leaving lowers only inside_; mostInside_ keeps the highest count for mostInsideAtOnce.
    --inside_;
  }

  const std::string heldIn_;
  const int releaseAtInside_;
  // The mutex is mutable so that the const mostInsideAtOnce can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int mostInside_ = 0;
  bool exited_ = false;
  bool gaveUp_ = false;
};

struct HeldStepCase {
  std::string description;
  std::string heldIn;
  std::vector<std::string> eventsWithQuit;  // a save held there while a quit comes in
};

class ConcurrentRequestsTest : public testing::TestWithParam<HeldStepCase> {};

// Two saves on two threads share one Action. Each is held in the chosen step until the other
// arrives, so reaching 2 inside at once shows that neither waited for the other to finish. yes is
// atomic because each thread replies on its own.
TEST_P(ConcurrentRequestsTest, TwoRequestsAreInsideTheSameStepAtOnce) {
  HoldingPlatform os(GetParam().heldIn, /*releaseAtInside=*/2);
  Action action(os);
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { action.runAction(saveRequest(0), [&](bool ok) { yes += ok; }); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(os.mostInsideAtOnce(), 2);
  EXPECT_EQ(yes, 2);
}

TEST_P(ConcurrentRequestsTest, QuitEndsTheProcessWhileAnotherRequestIsHeld) {
  HoldingPlatform os(GetParam().heldIn, /*releaseAtInside=*/3);  // released only by the quit
  Action action(os);
  std::thread save([&] {
    action.runAction(saveRequest(0), [&](bool ok) { os.record(ok ? "reply yes" : "reply no"); });
  });
  // The quit is sent only after the save is held inside its step.
  os.waitUntilInside(1);
  // The quit runs on this thread and sets exited_, which releases the save. Its reply callback is
  // never called, so "reply to quit" never appears.
  action.runAction(saveRequest(3), [&](bool) { os.record("reply to quit"); });
  save.join();
  EXPECT_EQ(os.events(), GetParam().eventsWithQuit);
}

// Held in launchctl, the save has recorded only its unload when the quit arrives. Held in the
// pause, it has already recorded the unload, the write and the pause. Either way the save then
// finishes and replies yes.
INSTANTIATE_TEST_SUITE_P(
    HeldSteps, ConcurrentRequestsTest,
    testing::Values(
        HeldStepCase{"InLaunchctl", "run", {kUnload, "exit 0", kWrite, kPause, "reply yes"}},
        HeldStepCase{"InPause", "pause", {kUnload, kWrite, kPause, "exit 0", "reply yes"}}),
    testkit::kDescriptionName);

}  // namespace
}  // namespace service
