// Micro benchmarks of the helper's own work per request: the folder check, the dispatcher, one
// IPC round trip on an open connection, and the signature check of a client's executable.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "platform/codesign/sign.hpp"
#include "platform/codesign/signature_format.hpp"
#include "platform/platform.hpp"
#include "platform/plist.hpp"
#include "platform/xpc/xpc.hpp"
#include "service/action.hpp"
#include "service/folder_check.hpp"
#include "tests/support/crafted_signature.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/socket_peer.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/text.hpp"

namespace bench {
namespace {

namespace fs = std::filesystem;
using plist::Dictionary;
using plist::Value;

// ---- checkPath ------------------------------------------------------------------------------

using testkit::repeated;

// padded() - `prefix`, then as many "component/" as fit, then `suffix`, `size` bytes at most.
std::string padded(std::string_view prefix, std::string_view suffix, std::size_t size) {
  constexpr std::string_view kComponent = "component/";
  std::string result(prefix);
  while (result.size() + kComponent.size() + suffix.size() <= size) result += kComponent;
  return result + std::string(suffix);
}

void checkPathBench(benchmark::State& state, const std::string& path, bool expected) {
  if (service::checkPath(path) != expected) {
    state.SkipWithError("checkPath gives the other answer than expected");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(path.data());
    bool inside = service::checkPath(path);
    benchmark::DoNotOptimize(inside);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(path.size()));
  state.counters["path_bytes"] = static_cast<double>(path.size());
}

BENCHMARK_CAPTURE(checkPathBench, typical_inside,
                  std::string("/Library/LaunchAgents/com.example.job.plist"), true);
BENCHMARK_CAPTURE(checkPathBench, typical_outside, std::string("/etc/cron.d/job"), false);
BENCHMARK_CAPTURE(checkPathBench, dots_within_folder,
                  std::string("/Library/./LaunchDaemons//x/../com.example.job.plist"), true);
// Each "a/.." pair pushes and pops one component: the worst case for the component list.
BENCHMARK_CAPTURE(checkPathBench, many_dotdot_pairs_4k,
                  "/Library/LaunchAgents/" + repeated("a/../", 810) + "job.plist", true);
// Climbs far above the root, which must stay at the root, then names a file outside.
BENCHMARK_CAPTURE(checkPathBench, many_dotdot_escape_4k,
                  "/Library/LaunchAgents/" + repeated("../", 1350) + "etc/passwd", false);
BENCHMARK_CAPTURE(checkPathBench, deep_4k_inside,
                  padded("/Library/LaunchDaemons/", "job.plist", 4096), true);
BENCHMARK_CAPTURE(checkPathBench, slashes_4k_inside,
                  "/Library/LaunchAgents" + repeated("/", 4060) + "job.plist", true);

// ---- the dispatcher -------------------------------------------------------------------------

// Succeeds at everything and does nothing, so that only the dispatcher's own work is timed.
class NullPlatform final : public platform::Platform {
 public:
  std::optional<int> run(const std::string& /*program*/,
                         const std::vector<std::string>& /*arguments*/) override {
    return 0;
  }
  bool writeAtomically(const std::string& /*path*/, std::string_view /*text*/) override {
    return true;
  }
  bool removeItem(const std::string& /*path*/) override { return true; }
  void pause(std::chrono::milliseconds /*duration*/) override {}
  void printLine(std::string_view /*line*/) override {}
  void exitProcess(int /*status*/) override {}
};

const std::string kJobPath = "/Library/LaunchAgents/com.example.job.plist";
const std::string kJobText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.job</string></dict>"
    "</plist>\n";

void runActionBench(benchmark::State& state, const Dictionary& request, bool expected) {
  NullPlatform os;
  service::Action action(os);
  bool answer = !expected;
  action.runAction(request, [&answer](bool result) { answer = result; });
  if (answer != expected) {
    state.SkipWithError("runAction gives the other answer than expected");
    return;
  }
  for (auto _ : state) {
    action.runAction(request, [](bool result) { benchmark::DoNotOptimize(result); });
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(runActionBench, save,
                  Dictionary{{"type", 0}, {"path", kJobPath}, {"plistString", kJobText}}, true);
BENCHMARK_CAPTURE(runActionBench, save_refused_outside,
                  Dictionary{{"type", 0}, {"path", "/etc/cron.d/job"}, {"plistString", kJobText}},
                  false);

// ---- one IPC call on an open connection -----------------------------------------------------

const xpc::Interface kInterface{"bench.Service", "Run"};

// Accepts every connection and answers every call with yes.
class AcceptAll final : public xpc::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(xpc::Listener& /*listener*/,
                                 xpc::Connection& connection) override {
    connection.setExportedInterface(kInterface);
    connection.setExportedObject(
        [](const Dictionary& /*dictionary*/, xpc::Reply reply) { reply(true); });
    connection.resume();
    return true;
  }
};

void callBench(benchmark::State& state, const Dictionary& request) {
  testkit::ScratchFolder folder("bench");
  AcceptAll delegate;
  const std::string socketPath = folder.path("bench.socket");
  // The listener goes before the folder; the connection ends when the client goes.
  auto listener = std::make_unique<xpc::Listener>(xpc::Listener::SocketPath{socketPath});
  listener->setDelegate(delegate);
  if (!listener->resume()) {
    state.SkipWithError("the listener cannot listen");
    return;
  }
  std::optional<xpc::Client> client;
  try {
    client = xpc::Client::connectToAddress("unix:path=" + socketPath);
    if (!client->call(kInterface, request)) {
      state.SkipWithError("the call was answered no");
      return;
    }
  } catch (const xpc::Error& error) {
    state.SkipWithError(error.what());
    return;
  }
  for (auto _ : state) {
    bool answer = client->call(kInterface, request);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(callBench, three_entries,
                  Dictionary{{"type", 0}, {"path", kJobPath}, {"plistString", kJobText}})
    ->UseRealTime();
BENCHMARK_CAPTURE(callBench, string_1k,
                  Dictionary{{"type", 0}, {"path", kJobPath}, {"plistString", repeated("x", 1024)}})
    ->UseRealTime();

// ---- the signature check of an executable ---------------------------------------------------

constexpr std::size_t kSignedPayloadSize = 1536 * 1024;
constexpr std::uint64_t kLargePayloadSize = 256 << 20;
constexpr const char* kProgram = "/bin/sleep";

// The files whose check is timed, made once on first use in a scratch folder with the tests'
// signing authority: executables (copies of /bin/sleep, so that a peer can run them) signed or
// crafted in the ways a client might.
class SigningFixture {
 public:
  enum class File {
    kSigned,          // ~1.5 MiB of random bytes, signed by the expected leaf
    kUnsigned,        // /bin/sleep as it is
    kCrafted,         // with a block of 1500 certificates by a self-made authority appended
    kCraftedSmall,    // the same with as many certificates as a signature may carry
    kOtherNameLarge,  // padded to 256 MiB, properly signed by a leaf of another common name
  };

  SigningFixture() {
    const fs::path dir = folder_.path();
    std::string payload(kSignedPayloadSize, '\0');
    std::mt19937 random(1);
    for (char& byte : payload) byte = static_cast<char>(random());
    testkit::writeFile(dir / "payload", payload);
    sign(pki_.direct, dir / "payload", path(File::kSigned));

    const std::string program = testkit::readFile(kProgram);
    testkit::writeFile(path(File::kUnsigned), program);
    testkit::writeFile(path(File::kCrafted), crafted(program, 1500));
    testkit::writeFile(path(File::kCraftedSmall),
                       crafted(program, codesign::kMaxSignatureCertificates));
    // Zeros after the program change nothing when it runs; a hole costs no disk to make.
    testkit::writeFile(dir / "large", program);
    fs::resize_file(dir / "large", kLargePayloadSize);
    sign(pki_.otherName, dir / "large", path(File::kOtherNameLarge));
    fs::remove(dir / "large");
    for (File file :
         {File::kUnsigned, File::kCrafted, File::kCraftedSmall, File::kOtherNameLarge}) {
      fs::permissions(path(file), fs::perms::owner_all);
    }
  }

  std::string path(File file) const {
    static constexpr const char* kNames[] = {"signed", "unsigned", "crafted", "crafted-small",
                                             "other-name-large"};
    return folder_.path(kNames[static_cast<int>(file)]);
  }
  const std::string& anchorPath() const { return pki_.anchorPath; }
  std::string folder(std::string_view name = {}) const { return folder_.path(name); }

 private:
  static std::string crafted(const std::string& program, std::size_t certificates) {
    std::string block = codesign::craftedSignatureBlock(
        testkit::kTestCommonName, testkit::kTestIdentifier, program.size(), certificates);
    return program + block + codesign::encodeTrailer(static_cast<std::uint32_t>(block.size()));
  }

  static void sign(const testkit::TestSigner& signer, const fs::path& input,
                   const std::string& output) {
    if (auto error = codesign::signExecutable(signer.options(), input.string(), output)) {
      throw std::runtime_error("signing failed: " + *error);
    }
  }

  testkit::ScratchFolder folder_{"bench"};
  testkit::TestPki pki_{folder_};
};

using File = SigningFixture::File;

// The fixture, made on first use; null, with the reason in `error`, when it cannot be made.
const SigningFixture* signingFixture(std::string& error) {
  static std::string setupError;
  static const std::unique_ptr<SigningFixture> fixture = []() -> std::unique_ptr<SigningFixture> {
    try {
      return std::make_unique<SigningFixture>();
    } catch (const std::exception& failure) {
      setupError = failure.what();
      return nullptr;
    }
  }();
  error = setupError;
  return fixture.get();
}

void fileSatisfiesBench(benchmark::State& state, File file, bool expected) {
  std::string error;
  const SigningFixture* fixture = signingFixture(error);
  if (!fixture) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto requirement = codesign::Requirement::compile(testkit::kTestRequirement);
  codesign::UniqueFd fd = codesign::openReadOnly(fixture->path(file));
  if (!requirement || !fd.valid()) {
    state.SkipWithError("no requirement or no file");
    return;
  }
  if (codesign::fileSatisfies(fd.get(), *requirement, fixture->anchorPath()) != expected) {
    state.SkipWithError("fileSatisfies gives the other answer than expected");
    return;
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(fixture->path(file)));
  for (auto _ : state) {
    bool satisfied = codesign::fileSatisfies(fd.get(), *requirement, fixture->anchorPath());
    benchmark::DoNotOptimize(satisfied);
  }
  state.counters["file_bytes"] = static_cast<double>(size);
}

BENCHMARK_CAPTURE(fileSatisfiesBench, signed_1_5MiB, File::kSigned, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fileSatisfiesBench, refused_unsigned, File::kUnsigned, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fileSatisfiesBench, refused_crafted_1500_certificates, File::kCrafted, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fileSatisfiesBench, refused_crafted_6_certificates, File::kCraftedSmall, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(fileSatisfiesBench, refused_other_name_256MiB, File::kOtherNameLarge, false)
    ->Unit(benchmark::kMicrosecond);

void peerSatisfiesBench(benchmark::State& state, File file) {
  std::string error;
  const SigningFixture* fixture = signingFixture(error);
  if (!fixture) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string socketPath = fixture->folder("peer.socket");
  fs::remove(socketPath);
  try {
    // A process that connects and then runs the file: the check sees the file, not this program.
    const std::string program = fixture->path(file);
    const platform::UniqueFd listener = testkit::listenAt(socketPath, 1);
    const testkit::SocketPeer peer({socketPath, std::nullopt, {program, "1000"}});
    const platform::UniqueFd connection = testkit::acceptFrom(listener.get());
    if (!connection.valid() || !peer.waitUntilRunning(program)) {
      throw std::runtime_error("the peer does not connect and run " + program);
    }
    const std::vector<std::string> requirements{std::string(testkit::kTestRequirement)};
    if (codesign::peerSatisfies(connection.get(), requirements, fixture->anchorPath())) {
      state.SkipWithError("the peer satisfies the requirement");
      return;
    }
    for (auto _ : state) {
      bool satisfied =
          codesign::peerSatisfies(connection.get(), requirements, fixture->anchorPath());
      benchmark::DoNotOptimize(satisfied);
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

BENCHMARK_CAPTURE(peerSatisfiesBench, refused_unsigned, File::kUnsigned)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(peerSatisfiesBench, refused_crafted_1500_certificates, File::kCrafted)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(peerSatisfiesBench, refused_crafted_6_certificates, File::kCraftedSmall)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(peerSatisfiesBench, refused_other_name_256MiB, File::kOtherNameLarge)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
