// A RunAction call whose a{sv} body is arbitrary bytes, read as a served connection reads it
// and handed to the dispatcher over a recording platform.
//
// sd-bus makes a message from raw bytes only as it reads them from its peer, so each input
// travels as a real peer's would: a well-formed D-Bus method call (fixed header, the fuzzed
// body) goes over a socket pair, after the authentication lines, into an sd-bus server on the
// other end, and sd_bus_process() hands the message back without dispatching it. The first
// input byte is not part of the body: it chooses how the recording platform answers.
//
// Invariants: no crash; exactly one reply to every request but a quit, which ends the process
// instead; nothing written, removed or loaded anywhere but strictly below a job folder.
#include "platform/xpc/wire.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/xpc/error.hpp"
#include "service/action.hpp"
#include "service/priviledged_helper.hpp"
#include "service/recording_platform.hpp"

namespace {

// Larger bodies would only fill the socket's buffer; the request record is far smaller.
constexpr std::size_t kMaxBodySize = 1 << 16;

// The recording platform, stopping the run when the dispatcher acts outside the job folders.
class ConfinedPlatform : public service::RecordingPlatform {
 public:
  int exits = 0;

  std::optional<int> run(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    fuzz::require(!arguments.empty() && fuzz::isStrictlyBelowJobFolder(arguments.back()),
                  "a program runs only on a path strictly below a job folder");
    return RecordingPlatform::run(program, arguments);
  }
  bool writeAtomically(const std::string& path, std::string_view text) override {
    fuzz::require(fuzz::isStrictlyBelowJobFolder(path),
                  "only a path strictly below a job folder is written");
    return RecordingPlatform::writeAtomically(path, text);
  }
  bool removeItem(const std::string& path) override {
    fuzz::require(fuzz::isStrictlyBelowJobFolder(path),
                  "only a path strictly below a job folder is removed");
    return RecordingPlatform::removeItem(path);
  }
  void exitProcess(int status) override {
    ++exits;
    RecordingPlatform::exitProcess(status);
  }
};

void align(std::string& out, std::size_t to) { out.resize((out.size() + to - 1) / to * to, '\0'); }

void appendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// One header field: its code, then a variant of one string-like value.
void appendField(std::string& out, char code, char type, std::string_view value) {
  align(out, 8);
  out += {code, 1, type, '\0'};
  if (type == 'g') {
    out.push_back(static_cast<char>(value.size()));
  } else {
    align(out, 4);
    appendU32(out, static_cast<std::uint32_t>(value.size()));
  }
  out += value;
  out.push_back('\0');
}

// A little-endian method call of the helper's member with signature a{sv} and `body`.
std::string methodCall(std::string_view body) {
  const xpc::Interface interface = service::priviledgedHelperInterface();
  std::string message = {'l', 1 /* method call */, 0 /* flags */, 1 /* version */};
  appendU32(message, static_cast<std::uint32_t>(body.size()));
  appendU32(message, 1);  // serial
  appendU32(message, 0);  // length of the header fields, filled in below
  appendField(message, 1, 'o', "/");
  appendField(message, 2, 's', interface.name);
  appendField(message, 3, 's', interface.member);
  appendField(message, 8, 'g', "a{sv}");
  const auto fieldsSize = static_cast<std::uint32_t>(message.size() - 16);
  for (int i = 0; i < 4; ++i) message[12 + i] = static_cast<char>(fieldsSize >> (8 * i));
  align(message, 8);
  message += body;
  return message;
}

// What a client says before its first message: authentication as its own user, then BEGIN.
std::string authentication() {
  std::string text;
  text.push_back('\0');
  text += "AUTH EXTERNAL ";
  static constexpr char kHex[] = "0123456789abcdef";
  for (char digit : std::to_string(::getuid())) {
    text += kHex[static_cast<unsigned char>(digit) >> 4];
    text += kHex[digit & 0xf];
  }
  return text + "\r\nBEGIN\r\n";
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    fuzz::require(written > 0, "the client's bytes can be written");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// The message that an sd-bus server reads from `bytes`, sent by its peer; null when it reads
// none (sd-bus refuses the message, or the connection).
std::unique_ptr<sd_bus_message, MessageDeleter> received(std::string_view bytes) {
  int pair[2];
  fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0,
                "a socket pair can be made");
  writeAll(pair[1], bytes);

  sd_bus* raw = nullptr;
  fuzz::require(sd_bus_new(&raw) >= 0, "a bus can be made");
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  sd_id128_t id{};
  fuzz::require(sd_bus_set_fd(raw, pair[0], pair[0]) >= 0 && sd_id128_randomize(&id) >= 0 &&
                    sd_bus_set_server(raw, 1, id) >= 0 && sd_bus_negotiate_fds(raw, 0) >= 0 &&
                    sd_bus_start(raw) >= 0,
                "a server bus starts");

  std::unique_ptr<sd_bus_message, MessageDeleter> message;
  // Authentication and the one message take a few steps; every step makes progress.
  for (int step = 0; step < 16 && !message; ++step) {
    sd_bus_message* next = nullptr;
    if (sd_bus_process(raw, &next) <= 0) break;
    message.reset(next);
  }
  bus.reset();  // closes pair[0]
  ::close(pair[1]);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 > kMaxBodySize) return 0;
  const std::uint8_t answers = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto message = received(authentication() + methodCall(body));
  if (!message) return 0;
  const xpc::Interface interface = service::priviledgedHelperInterface();
  fuzz::require(sd_bus_message_is_method_call(message.get(), interface.name.c_str(),
                                              interface.member.c_str()) > 0,
                "the server reads the call that was sent");

  plist::Dictionary action;
  try {
    action = xpc::wire::readDictionary(message.get());
  } catch (const xpc::Error&) {
    return 0;  // refused with a D-Bus error; the dispatcher never sees it
  }

  ConfinedPlatform os;
  os.writeSucceeds = (answers & 1) != 0;
  os.removeSucceeds = (answers & 2) != 0;
  if (answers & 4) os.runStatus["unload"] = (answers & 8) ? std::nullopt : std::optional(1);
  if (answers & 16) os.runStatus["load"] = (answers & 32) ? std::nullopt : std::optional(1);

  int replies = 0;
  service::Action(os).runAction(action, [&replies](bool) { ++replies; });

  const auto type = action.contains("type") ? action.at("type").integerValue() : std::nullopt;
  if (type == 3) {
    fuzz::require(replies == 0 && os.exits == 1, "a quit ends the process and is not answered");
  } else {
    fuzz::require(replies == 1 && os.exits == 0, "every other request is answered exactly once");
  }
  return 0;
}
