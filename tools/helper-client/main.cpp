// helper-client: builds a request record, turns it into its dictionary and sends it to the
// helper, as the job-manager application does.
//
//   helper-client [--address ADDRESS] save PATH TEXT_FILE [--delete PATH]
//   helper-client [--address ADDRESS] save-and-load PATH TEXT_FILE [--delete PATH]
//   helper-client [--address ADDRESS] remove PATH
//   helper-client [--address ADDRESS] quit
//
// Prints "yes" or "no" and exits 0 or 1; a quit exits 0 once the helper has closed the
// connection. Any error: a message on standard error and exit status 2.
#include <utf8proc.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "action/priviledged_action.hpp"
#include "platform/url.hpp"
#include "platform/xpc/xpc.hpp"
#include "resources/helper_settings.hpp"

namespace {

using action::PriviledgedAction;
using action::PriviledgedType;

struct UsageError : std::runtime_error {
  using runtime_error::runtime_error;
};

constexpr const char* kUsage =
    "usage: helper-client [--address ADDRESS] save PATH TEXT_FILE [--delete PATH]\n"
    "       helper-client [--address ADDRESS] save-and-load PATH TEXT_FILE [--delete PATH]\n"
    "       helper-client [--address ADDRESS] remove PATH\n"
    "       helper-client [--address ADDRESS] quit\n";

// The job definition, used unchanged; it must be UTF-8 text without NUL bytes.
std::shared_ptr<std::string> readText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  auto text = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file);

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text->data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text->size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = utf8proc_iterate(bytes, left, &codePoint);
    if (length < 0) throw std::runtime_error(file + " is not valid UTF-8");
    if (codePoint == 0) throw std::runtime_error(file + " holds a NUL byte");
    bytes += length;
    left -= length;
  }
  return text;
}

std::shared_ptr<const platform::Url> fileUrl(const std::string& path) {
  return std::make_shared<const platform::Url>(platform::Url::fileURLWithPath(path));
}

// The record for the request that `words` name (the command and its operands).
std::shared_ptr<PriviledgedAction> recordFor(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError("no command");
  const std::string& command = words[0];
  if (command == "quit" && words.size() == 1) {
    return std::make_shared<PriviledgedAction>(PriviledgedType::quit);
  }
  if (command == "remove" && words.size() == 2) {
    return PriviledgedAction::initWithDeleteURL(fileUrl(words[1]));
  }
  if ((command == "save" || command == "save-and-load") &&
      (words.size() == 3 || (words.size() == 5 && words[3] == "--delete"))) {
    // A text over the record's limit is left out of the record, and the request goes as it is.
    auto record = PriviledgedAction::initWithUrl(fileUrl(words[1]), readText(words[2]));
    if (record && words.size() == 5) record->setDeleteURL(fileUrl(words[4]));
    if (record && command == "save-and-load") record->setType(PriviledgedType::saveAndLoad);
    return record;
  }
  throw UsageError("unknown command or wrong operands: " + command);
}

int run(std::vector<std::string> arguments) {
  std::optional<std::string> address;
  if (arguments.size() >= 2 && arguments[0] == "--address") {
    address = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  std::shared_ptr<PriviledgedAction> record = recordFor(arguments);
  if (!record) throw std::runtime_error("the request record could not be made");
  const plist::Dictionary request = record->secureDictionary();

  xpc::Client client = address ? xpc::Client::connectToAddress(*address)
                               : xpc::Client::connectToService(HELPER_IDENTIFIER);
  const xpc::Interface interface { HELPER_IDENTIFIER, "RunAction" };
  if (record->type() == PriviledgedType::quit) {
    client.callExpectingClose(interface, request);
    return 0;
  }
  const bool result = client.call(interface, request);
  std::cout << (result ? "yes" : "no") << std::endl;
  return result ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "helper-client: " << error.what() << "\n" << kUsage;
  } catch (const std::exception& error) {
    std::cerr << "helper-client: " << error.what() << "\n";
  }
  return 2;
}
