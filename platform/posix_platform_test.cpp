/*
 * Exercises the POSIX Platform in a fresh scratch folder per test. writeAtomically is checked for
 * content, mode, what a concurrent reader sees, a symbolic link at the target and what each
 * failure leaves behind. Inotify shows which names were written to, and a seccomp listener records
 * the order of the sync, link and rename calls. removeItem is tried on each kind of item, and run
 * on argument passing, exit status, inherited descriptors, signals and standard streams.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/scratch_folder.hpp"

namespace platform {
namespace {

using testkit::PrintTo;

namespace fs = std::filesystem;

using testkit::readFile;

// Sorted so that expectations do not depend on directory order; a leftover hidden temporary such
// as a ".write-" name would show up here.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class PosixPlatformTest : public testing::Test {
 protected:
  Platform& os_ = posixPlatform();
  testkit::ScratchFolder folder_{"posix-platform"};
  // Members initialise in declaration order, so folder_ exists before dir_ reads its path;
  // swapping the two would read an unconstructed folder.
  fs::path dir_ = folder_.path();
};

TEST_F(PosixPlatformTest, WriteCreatesFileWithWholeTextAndMode0644) {
  const fs::path target = dir_ / "job.plist";
  ASSERT_TRUE(os_.writeAtomically(target, "<plist/>\n"));
  EXPECT_EQ(readFile(target), "<plist/>\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Only the permission bits are compared, and 0644 is expected whatever the umask, since the
  // write sets the mode itself.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"job.plist"});
}

TEST_F(PosixPlatformTest, WriteOfEmptyTextLeavesEmptyFile) {
  const fs::path target = dir_ / "job.plist";
  std::ofstream(target) << "old";
  // Existing text is replaced, and empty text yields a zero-length file rather than a failure.
  ASSERT_TRUE(os_.writeAtomically(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(PosixPlatformTest, ReaderSeesOldOrNewTextNeverPart) {
  const fs::path target = dir_ / "job.plist";
  // 1 MiB of 'a' and 512 KiB of 'b' differ in length and content, so a partial or mixed read
  // matches neither and counts as torn.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 19, 'b');
  ASSERT_TRUE(os_.writeAtomically(target, a));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(target);
      if (seen != a && seen != b) ++torn;
    }
  });
  // Twenty writes alternate, starting with b, so the target changes under the reader every time.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(os_.writeAtomically(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(PosixPlatformTest, SymbolicLinkAtTargetIsReplacedNotFollowed) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "keep";
  const fs::path target = dir_ / "job.plist";
  fs::create_symlink(outside, target);

  // The rename replaces the link itself: the target becomes a regular file, and the file it
  // pointed at keeps "keep".
  ASSERT_TRUE(os_.writeAtomically(target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(outside), "keep");
}

TEST_F(PosixPlatformTest, WriteIntoMissingFolderFailsAndCreatesNothing) {
  // The parent folder cannot be opened, so the write stops before creating anything.
  EXPECT_FALSE(os_.writeAtomically(dir_ / "missing" / "job.plist", "text"));
  EXPECT_TRUE(entriesOf(dir_).empty());
}

TEST_F(PosixPlatformTest, FailedWriteLeavesNoTemporaryAndTargetUntouched) {
  // A folder in the target's place makes the final rename fail after the text was written.
  const fs::path target = dir_ / "job.plist";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";

  EXPECT_FALSE(os_.writeAtomically(target, "text"));
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"job.plist"});
  EXPECT_EQ(readFile(target / "inside"), "keep");
}

// What happened to the names in one folder while it was watched: which names appeared in it
// (created, linked or renamed there) and which names were written to. An unnamed file's writes
// are reported under a name that never appears.
class FolderWatch {
 public:
  // If inotify_init1 fails, fd_ is -1, the watch cannot be added either, and ok() reports false.
  explicit FolderWatch(const fs::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY)) {}
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool ok() const { return fd_ >= 0 && watch_ >= 0; }

  // namesWrittenUnderTheirName() - Reads what happened so far; the names that appeared in the
  // folder and were also written to, the queue's overflow as "(overflow)".
  std::set<std::string> namesWrittenUnderTheirName() {
    alignas(inotify_event) char buffer[1 << 16];
    // The descriptor is non-blocking, so read returns -1 once the queue is drained and the loop
    // ends. Events accumulate in the two sets across calls.
    for (ssize_t size; (size = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // An event with len 0 carries no name. The name field is NUL-padded, so reading it as a C
        // string stops at the name's end.
        const std::string name = event->len > 0 ? event->name : "";
        if (event->mask & IN_Q_OVERFLOW) written_.insert("(overflow)");
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) appeared_.insert(name);
        if (event->mask & IN_MODIFY) written_.insert(name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    std::set<std::string> both;
    std::set_intersection(appeared_.begin(), appeared_.end(), written_.begin(), written_.end(),
                          std::inserter(both, both.end()));
    // Lost events are reported as a name, so an overflow fails the comparison instead of passing
    // with events missing.
    if (written_.count("(overflow)")) both.insert("(overflow)");
    return both;
  }

 private:
  int fd_;
  int watch_;
  std::set<std::string> appeared_;
  std::set<std::string> written_;
};

TEST_F(PosixPlatformTest, ConcurrentWritesNeverWriteUnderANameAndLeaveOnlyTheTarget) {
  const fs::path target = dir_ / "job.plist";
  std::ofstream(target) << "old";
  FolderWatch watch(dir_);
  ASSERT_TRUE(watch.ok());

  const std::vector<std::string> texts = {std::string(1 << 20, 'a'), std::string(1 << 19, 'b'),
                                          std::string(3 << 18, 'c'), std::string(1 << 18, 'd')};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    writers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (!os_.writeAtomically(target, text)) ++failed;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(failed, 0);
  // An empty set means no name both appeared in the folder and was written to.
  EXPECT_EQ(watch.namesWrittenUnderTheirName(), std::set<std::string>{});
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"job.plist"});
  EXPECT_NE(std::find(texts.begin(), texts.end(), readFile(target)), texts.end());
}

// Writes that fail, each leaving the folder as it was.
struct FailedWriteCase {
  std::string description;
  // Lays out the folder and gives the path to write.
  fs::path (*make)(const fs::path& dir);
};

class FailedWriteTest : public PosixPlatformTest,
                        public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWriteTest, LeavesTheFolderAsItWasAndNothingWrittenUnderAName) {
  const fs::path target = GetParam().make(dir_);
  // Taken before the watch starts, so the files make() created are not counted among the names
  // written.
  const std::vector<std::string> before = entriesOf(dir_);
  FolderWatch watch(dir_);
  ASSERT_TRUE(watch.ok());

  EXPECT_FALSE(os_.writeAtomically(target, std::string(1 << 16, 'x')));
  EXPECT_EQ(watch.namesWrittenUnderTheirName(), std::set<std::string>{});
  EXPECT_EQ(entriesOf(dir_), before);
  // A folder at the target must keep exactly its former content: "inside" where make() created it,
  // otherwise nothing.
  if (fs::is_directory(target)) {
    EXPECT_EQ(entriesOf(target), fs::exists(target / "inside") ? std::vector<std::string>{"inside"}
                                                               : std::vector<std::string>{});
  }
}

// The two folder-at-target cases fail at the rename after the link was made; FolderIsAFile and
// FolderMissing fail when the parent folder is opened.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedWriteTest,
    testing::Values(
        // The text is complete and named before the rename fails: the name must go again.
        FailedWriteCase{"TargetIsAFolderWithContent",
                        [](const fs::path& d) {
                          fs::create_directory(d / "job.plist");
                          std::ofstream(d / "job.plist" / "inside") << "keep";
                          return d / "job.plist";
                        }},
        FailedWriteCase{"TargetIsAnEmptyFolder",
                        [](const fs::path& d) {
                          fs::create_directory(d / "job.plist");
                          return d / "job.plist";
                        }},
        FailedWriteCase{"FolderIsAFile",
                        [](const fs::path& d) {
                          std::ofstream(d / "folder") << "keep";
                          return d / "folder" / "job.plist";
                        }},
        FailedWriteCase{"FolderMissing",
                        [](const fs::path& d) { return d / "missing" / "job.plist"; }}),
    testkit::kDescriptionName);

// The system calls that make a write durable and give it a name, in the order one thread made
// them while running `work`: "fsync folder", "fsync unnamed file", "fsync named file" (fsync or
// fdatasync), "link" and "rename". A seccomp filter on that thread alone hands each such call to
// a listener here, which notes it and lets it go on unchanged.
std::vector<std::string> syncAndNameCalls(const std::function<void()>& work) {
  // linkat and renameat2 are watched everywhere; the older calls only where the architecture
  // defines them.
  std::vector<long> watched = {SYS_fsync, SYS_fdatasync, SYS_linkat, SYS_renameat2};
#ifdef SYS_renameat
  watched.push_back(SYS_renameat);
#endif
#ifdef SYS_rename
  watched.push_back(SYS_rename);
#endif
#ifdef SYS_link
  watched.push_back(SYS_link);
#endif
#if defined(__x86_64__)
  // The filter checks the audit architecture, so a call number from another ABI is not matched
  // against these numbers.
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture known for this machine"
#endif
  // Any other architecture or call goes on; a watched call goes to the listener.
  const auto count = static_cast<unsigned char>(watched.size());
  // Jumps traced for count 4: instructions 0 to 2 load the arch, test it and load the call number,
  // 3 to 6 test each watched call, 7 allows and 8 notifies. A wrong arch jumps 5 from instruction
  // 1 to 7. A match at 3 jumps 4 to 8, and at 6 jumps 1 to 8. No match falls through to 7.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, static_cast<unsigned char>(count + 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (unsigned char i = 0; i < count; ++i) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(watched[i]),
                              static_cast<unsigned char>(count - i), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  // Carries the listener descriptor, or the negated errno, from the worker to this thread.
  std::promise<int> listening;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    int listener = -1;
    // Without no_new_privs, an unprivileged thread may not install a seccomp filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      // Without a thread-sync flag the filter binds only this worker thread, so the listening
      // thread's own calls go on unnoticed; the call returns the listener descriptor.
      listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                            SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    }
    // errno is read at once, before set_value can change it.
    const int error = errno;
    listening.set_value(listener < 0 ? -error : listener);
    if (listener >= 0) work();
    // done is set only after work returns, and each watched call in work waits for its answer, so
    // no notification is pending once done is seen.
    done = true;
  });
  const int listener = listening.get_future().get();
  if (listener < 0) {
    worker.join();
    // The error comes back as the only entry, so the test's comparison shows why nothing was
    // recorded.
    return {std::string("no seccomp listener: ") + std::strerror(-listener)};
  }

  std::vector<std::string> calls;
  seccomp_notif_sizes sizes{};
  ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
  // Sized from what the kernel reports and at least as large as the header's structs, since the
  // kernel may use larger ones.
  std::vector<std::byte> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> response(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  while (!done) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0 || !(ready.revents & POLLIN)) continue;
    // The kernel expects the receive buffer zeroed.
    std::fill(request.begin(), request.end(), std::byte{0});
    auto* call = reinterpret_cast<seccomp_notif*>(request.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) continue;

    const long nr = call->data.nr;
    if (nr == SYS_fsync || nr == SYS_fdatasync) {
      // The worker shares this process's descriptors and waits while its call is looked at.
      // Through its /proc link, as a path, so that no sanitizer takes this for a use of the
      // worker's descriptor without synchronisation.
      struct stat info {};
      ::stat(("/proc/self/fd/" + std::to_string(call->data.args[0])).c_str(), &info);
      // A link count of 0 means the O_TMPFILE file has no name yet; once linked, it has one.
      calls.push_back(S_ISDIR(info.st_mode) ? "fsync folder"
                      : info.st_nlink == 0  ? "fsync unnamed file"
                                            : "fsync named file");
    } else if (nr == SYS_linkat
#ifdef SYS_link
               || nr == SYS_link
#endif
    ) {
      calls.push_back("link");
    } else {
      calls.push_back("rename");
    }

    std::fill(response.begin(), response.end(), std::byte{0});
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
    answer->id = call->id;
    // CONTINUE makes the kernel run the call as the worker made it; the listener only observes.
    answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
  }
  worker.join();
  ::close(listener);
  return calls;
}

TEST_F(PosixPlatformTest, SyncsTheUnnamedFileBeforeNamingItAndTheFolderAfterTheRename) {
  const fs::path target = dir_ / "job.plist";
  std::ofstream(target) << "old";
  bool written = false;
  const std::vector<std::string> calls =
      syncAndNameCalls([&] { written = os_.writeAtomically(target, "<plist/>\n"); });
  EXPECT_TRUE(written);
  // The unnamed file is synced before it gets a name, and the folder is synced after the rename.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"fsync unnamed file", "link", "rename", "fsync folder"}));
  EXPECT_EQ(readFile(target), "<plist/>\n");
}

struct RemoveCase {
  std::string description;
  void (*make)(const fs::path& item, const fs::path& dir);
  bool removed;
};

class RemoveItemTest : public PosixPlatformTest, public testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveItemTest, RemovesOnlyWhatItShould) {
  const fs::path item = dir_ / "item";
  GetParam().make(item, dir_);
  // symlink_status looks at the link itself, so a dangling link counts as existing.
  const bool existed = fs::exists(fs::symlink_status(item));
  EXPECT_EQ(os_.removeItem(item), GetParam().removed);
  EXPECT_EQ(fs::exists(fs::symlink_status(item)), existed && !GetParam().removed);
  // A link's target is never touched.
  if (fs::exists(dir_ / "target")) {
    EXPECT_EQ(readFile(dir_ / "target"), "keep");
  }
}

// Missing fails with ENOENT rather than EISDIR, so no rmdir is tried. FolderWithContent reaches
// rmdir, which refuses a non-empty folder. Links of both kinds are unlinked themselves.
INSTANTIATE_TEST_SUITE_P(
    Items, RemoveItemTest,
    testing::Values(
        RemoveCase{"File", [](const fs::path& i, const fs::path&) { std::ofstream(i) << "x"; },
                   true},
        RemoveCase{"SymbolicLink",
                   [](const fs::path& i, const fs::path& d) {
                     std::ofstream(d / "target") << "keep";
                     fs::create_symlink(d / "target", i);
                   },
                   true},
        RemoveCase{
            "DanglingSymbolicLink",
            [](const fs::path& i, const fs::path& d) { fs::create_symlink(d / "nowhere", i); },
            true},
        RemoveCase{"EmptyFolder",
                   [](const fs::path& i, const fs::path&) { fs::create_directory(i); }, true},
        RemoveCase{"FolderWithContent",
                   [](const fs::path& i, const fs::path&) {
                     fs::create_directory(i);
                     std::ofstream(i / "job.plist") << "x";
                   },
                   false},
        RemoveCase{"Missing", [](const fs::path&, const fs::path&) {}, false}),
    testkit::kDescriptionName);

class RunTest : public PosixPlatformTest {
 protected:
  // run passes this process's environ, so these variables tell the child where to report and how
  // to end.
  std::optional<int> runStub(const std::vector<std::string>& arguments, const char* end = "0") {
    ::setenv("STUB_OUT", (dir_ / "report").c_str(), 1);
    ::setenv("STUB_END", end, 1);
    return os_.run(SPAWN_STUB_PATH, arguments);
  }
  std::string report() { return readFile(dir_ / "report"); }
};

TEST_F(RunTest, PassesArgumentsInOrderAndUnchanged) {
  // One argument holding spaces, quotes, $, ; and * must arrive byte for byte, since no shell
  // interprets it; the report is cut before its descriptor lines.
  ASSERT_EQ(runStub({"unload", "-w", "/Library/LaunchAgents/a b \"c\" 'd' $HOME;*.plist"}), 0);
  EXPECT_EQ(report().substr(0, report().find("fd ")),
            "arg unload\narg -w\narg /Library/LaunchAgents/a b \"c\" 'd' $HOME;*.plist\n");
}

TEST_F(RunTest, ReportsExitStatusOrNothing) {
  EXPECT_EQ(runStub({}, "0"), 0);
  EXPECT_EQ(runStub({}, "1"), 1);
  EXPECT_EQ(runStub({}, "42"), 42);
  EXPECT_EQ(runStub({}, "signal"), std::nullopt);
  EXPECT_EQ(os_.run((dir_ / "missing").string(), {}), std::nullopt);
}

TEST_F(RunTest, ChildGetsOnlyStandardStreamsAndDefaultSignals) {
  // Opened at descriptor 3 or above and without close-on-exec, it would reach the child unless run
  // closes it there.
  int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  // SIGTERM is both blocked and ignored here; a child inheriting either would not die by the
  // signal, and run would report an exit status.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);

  EXPECT_EQ(runStub({}, "signal"), std::nullopt) << "SIGTERM's mask or disposition was inherited";
  std::string seen = report();

  ::sigaction(SIGTERM, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(inherited);
  EXPECT_EQ(seen, "fd 0\nfd 1\nfd 2\n");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

class RunInheritsTest : public PosixPlatformTest {
 protected:
  // runWithStreams() - Runs `script` under /bin/sh with this process's standard input read from
  // a file holding `input` and its standard output and error going to files; the three
  // streams are put back before it returns, whatever the child did.
  std::optional<int> runWithStreams(const std::string& script, const std::string& input) {
    std::ofstream(dir_ / "in") << input;
    const int in = ::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Buffered stdio output is flushed to the original streams before they are redirected.
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[3];
    // Copies at 3 or above, with close-on-exec, keep the originals for restoring.
    for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);

    // The child inherits descriptors 0 to 2, which now point at the three files.
    std::optional<int> status = os_.run("/bin/sh", {"-c", script});

    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    return status;
  }
};

TEST_F(RunInheritsTest, ChildWritesToTheCallersStandardStreams) {
  // The script reads its line from the input file, echoes it to both output streams and exits 3,
  // so all three streams and the status must pass through.
  EXPECT_EQ(runWithStreams("read -r line; echo \"out $line\"; echo \"err $line\" >&2; exit 3",
                           "from input\n"),
            3);
  EXPECT_EQ(readFile(dir_ / "out"), "out from input\n");
  EXPECT_EQ(readFile(dir_ / "err"), "err from input\n");
}

// run() has no time limit: a program that takes longer than a moment is waited for.
TEST_F(PosixPlatformTest, RunWaitsForASlowProgramAndReportsItsStatus) {
  // The status 7 comes only after the 1.6-second sleep, so the wait must block that long.
  EXPECT_EQ(os_.run("/bin/sh", {"-c", "sleep 1.6; exit 7"}), 7);
}

}  // namespace
}  // namespace platform
