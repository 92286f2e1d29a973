// The real helper in its sandbox, killed or told to quit while it writes large job files: the
// job folders must never hold anything but whole job files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/e2e/sandbox.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kJob = "/Library/LaunchAgents/job.plist";
const std::vector<std::string> kJobFolders = {"/Library/LaunchAgents", "/Library/LaunchDaemons"};

// Sanitized builds run the helper and its client several times slower: fewer kills there.
#if defined(__SANITIZE_THREAD__)
constexpr int kKillsPerHelper = 2;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kKillsPerHelper = 4;
#else
constexpr int kKillsPerHelper = 15;
#endif

// A 16 MiB text within the request's limit of 16384 characters: each character is a two-byte
// letter followed by 511 two-byte combining marks, 1 KiB in all.
std::string largeText(const std::string& letter, const std::string& mark) {
  std::string character = letter;
  for (int i = 0; i < 511; ++i) character += mark;
  std::string text;
  text.reserve(character.size() * 16384);
  for (int i = 0; i < 16384; ++i) text += character;
  return text;
}

const std::string& textA() {
  static const std::string text = largeText("\u00e9", "\u0301");
  return text;
}
const std::string& textB() {
  static const std::string text = largeText("\u00e8", "\u0300");
  return text;
}

// How many files in the job folders `helper` holds open: its writes under way.
int writesInFlight(pid_t helper) {
  int count = 0;
  std::error_code error;
  fs::directory_iterator entry("/proc/" + std::to_string(helper) + "/fd", error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code linkError;
    const std::string opened = fs::read_symlink(entry->path(), linkError).string();
    for (const std::string& folder : kJobFolders) {
      if (opened.find(folder + "/") != std::string::npos) ++count;
    }
  }
  return count;
}

// One sandboxed helper, with the signed client and the two large texts at hand.
class Rig {
 public:
  Rig() : client_(sandbox_.signedClient()) {
    writeFile(sandbox_.dir() / "text-a", textA());
    writeFile(sandbox_.dir() / "text-b", textB());
  }
  // Whatever a test did to the helper, none runs on after it.
  ~Rig() { sandbox_.stop(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Sandbox& sandbox() { return sandbox_; }

  Outcome send(std::vector<std::string> arguments) const {
    return sandbox_.client(client_, std::move(arguments));
  }
  Outcome save(const std::string& path, const std::string& text) const {
    return send({"save", path, (sandbox_.dir() / (&text == &textA() ? "text-a" : "text-b"))});
  }

  // restart() - Starts the helper again in the stopped sandbox, keeping the job folders.
  void restart() const {
    Outcome started = run({HELPER_SANDBOX, "start", sandbox_.dir().string(), HELPER_EXECUTABLE});
    if (started.status != 0) throw std::runtime_error("restart failed: " + started.err);
  }

  // helperPid() - The running helper's process: the one child of the sandbox's supervisor.
  pid_t helperPid() const {
    const std::string supervisor = readFile(sandbox_.dir() / "sandbox" / "supervisor.pid");
    const std::string id = supervisor.substr(0, supervisor.find('\n'));
    return static_cast<pid_t>(std::stol(readFile("/proc/" + id + "/task/" + id + "/children")));
  }

  // strayEntries() - Everything in the job folders that is not one of `jobs`.
  std::vector<std::string> strayEntries(const std::vector<std::string>& jobs) const {
    std::vector<std::string> stray;
    for (const std::string& folder : kJobFolders) {
      for (const auto& entry : fs::directory_iterator(sandbox_.host(folder))) {
        const std::string path = folder + "/" + entry.path().filename().string();
        if (std::find(jobs.begin(), jobs.end(), path) == jobs.end()) stray.push_back(path);
      }
    }
    return stray;
  }

 private:
  Sandbox sandbox_;
  fs::path client_;
};

struct KillFigures {
  int kills = 0;
  int duringAWrite = 0;
  int leftovers = 0;
};

// Saves the two texts in turn to one job file and kills the helper with SIGKILL in the middle of
// each save, restarting it every time: every other kill at any moment of the save, the others
// within the write itself. After each kill the job file must hold the old or the new text whole,
// and the job folders nothing else.
KillFigures killDuringSaves(Rig& rig, int kills, unsigned seed) {
  std::mt19937 random(seed);
  KillFigures figures;

  // One save undisturbed, to learn how long a whole save and its write take here.
  const pid_t first = rig.helperPid();
  const Clock::time_point started = Clock::now();
  auto firstSave = std::async(std::launch::async, [&] { return rig.save(kJob, textA()); });
  Clock::time_point writeSeen{};
  Clock::time_point writeGone{};
  while (firstSave.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (writesInFlight(first) > 0) {
      if (writeSeen == Clock::time_point{}) writeSeen = Clock::now();
      writeGone = Clock::now();
    }
  }
  EXPECT_EQ(firstSave.get().out, "yes\n");
  const Clock::duration saveTime = Clock::now() - started;
  const Clock::duration writeTime =
      writeSeen == Clock::time_point{} ? std::chrono::milliseconds(100) : writeGone - writeSeen;

  std::set<std::string> stray;
  const std::string* current = &textA();
  for (int kill = 0; kill < kills; ++kill) {
    const std::string* next = current == &textA() ? &textB() : &textA();
    const pid_t helper = rig.helperPid();
    const Clock::time_point sent = Clock::now();
    auto saving = std::async(std::launch::async, [&] { return rig.save(kJob, *next); });
    Clock::time_point from = sent;
    Clock::duration within = saveTime;
    if (kill % 2 == 0) {
      while (writesInFlight(helper) == 0 &&
             saving.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      from = Clock::now();
      within = writeTime;
    }
    std::this_thread::sleep_until(from + Clock::duration(std::uniform_int_distribution<Clock::rep>(
                                             0, within.count())(random)));
    if (writesInFlight(helper) > 0) ++figures.duringAWrite;
    ::kill(helper, SIGKILL);
    ++figures.kills;

    const Outcome outcome = saving.get();
    EXPECT_EQ(rig.sandbox().stop(), "signal 9");
    const std::string text = readFile(rig.sandbox().host(kJob));
    EXPECT_TRUE(text == *current || text == *next)
        << "kill " << kill << ": the job file holds " << text.size() << " bytes of neither text";
    if (outcome.out == "yes\n") {
      EXPECT_TRUE(text == *next) << "kill " << kill << ": the save was reported done";
    }
    for (const std::string& entry : rig.strayEntries({kJob})) {
      if (!stray.insert(entry).second) continue;
      ++figures.leftovers;
      ADD_FAILURE() << "kill " << kill << " left " << entry;
    }
    current = text == textA() ? &textA() : &textB();
    rig.restart();
  }
  return figures;
}

TEST(CrashTest, KillsDuringLargeSavesLeaveTheOldOrNewTextAndNothingElse) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  // Two helpers at once, each with its own job folders, to fit more kills in the time.
  Rig first;
  Rig second;
  auto other = std::async(std::launch::async,
                          [&] { return killDuringSaves(second, kKillsPerHelper, seed + 1); });
  const KillFigures one = killDuringSaves(first, kKillsPerHelper, seed);
  const KillFigures two = other.get();

  const KillFigures all{one.kills + two.kills, one.duringAWrite + two.duringAWrite,
                        one.leftovers + two.leftovers};
  std::cout << "kills " << all.kills << ", during a write " << all.duringAWrite << ", leftovers "
            << all.leftovers << std::endl;
  RecordProperty("kills", all.kills);
  RecordProperty("killsDuringAWrite", all.duringAWrite);
  RecordProperty("leftovers", all.leftovers);
  EXPECT_EQ(all.kills, 2 * kKillsPerHelper);
  EXPECT_EQ(all.leftovers, 0);
}

TEST(CrashTest, QuitWhileLargeSavesAreInFlightLeavesOnlyJobFiles) {
  constexpr int kSaves = 8;
  Rig rig;
  Sandbox& sandbox = rig.sandbox();
  std::vector<std::string> jobs;
  for (int i = 0; i < kSaves; ++i) {
    jobs.push_back(kJobFolders[i % 2] + "/job-" + std::to_string(i) + ".plist");
  }

  // The stand-in launchctl reads its delay from a pipe here, so every save waits in its unload
  // until all of them have got there; then all their writes start at once.
  const fs::path delay = sandbox.dir() / "launchctl.delay";
  fs::remove(delay);
  ASSERT_EQ(::mkfifo(delay.c_str(), 0644), 0);
  const int gate = ::open(delay.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate, 0);

  const pid_t helper = rig.helperPid();
  std::vector<std::future<Outcome>> saves;
  for (const std::string& job : jobs) {
    saves.push_back(std::async(std::launch::async, [&, job] { return rig.save(job, textA()); }));
  }
  const auto anySaveEnded = [&] {
    return std::any_of(saves.begin(), saves.end(), [](auto& saving) {
      return saving.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  // Generous bounds, only so that a helper that never gets there ends the test.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
  while (sandbox.launchctlCalls().size() < kSaves && !anySaveEnded() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string release(2 * kSaves, '\n');
  EXPECT_EQ(::write(gate, release.data(), release.size()), static_cast<ssize_t>(release.size()));

  // Quit once every write is under way, or once the first has ended.
  int inFlight = 0;
  while (Clock::now() < deadline) {
    inFlight = writesInFlight(helper);
    if (inFlight == kSaves || (inFlight > 0 && anySaveEnded())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(inFlight, 0) << "no write was under way when the helper was told to quit";
  const Outcome quit = rig.send({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  for (auto& saving : saves) saving.wait();
  EXPECT_EQ(sandbox.stop(), "exit 0");
  ::close(gate);

  EXPECT_EQ(rig.strayEntries(jobs), std::vector<std::string>{});
  for (const std::string& job : jobs) {
    if (!fs::exists(sandbox.host(job))) continue;
    EXPECT_TRUE(readFile(sandbox.host(job)) == textA()) << job << " is not the whole text";
  }
  std::cout << "saves " << kSaves << ", writes in flight at the quit " << inFlight << std::endl;
  RecordProperty("writesInFlightAtQuit", inFlight);
}

}  // namespace
}  // namespace e2e
