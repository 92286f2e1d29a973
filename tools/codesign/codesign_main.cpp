// codesign --key KEY --cert CERT [--chain CHAIN] --identifier ID INPUT OUTPUT
// Writes a signed copy of INPUT to OUTPUT. Prints nothing on success; on any error a message on
// standard error and exit status 2.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/sign.hpp"

namespace {

// Turns the command line into signing options plus an input and an output path, then hands them to
// codesign::signExecutable. A bad command line prints its reason and then the usage text. A
// signing failure can come back either as a returned message or as a thrown exception. Every
// failure ends in exit status 2 with a line on standard error.
constexpr std::string_view kUsage =
    "usage: codesign --key KEY --cert CERT [--chain CHAIN] --identifier ID INPUT OUTPUT";
constexpr int kFailure = 2;

struct Arguments {
  codesign::SigningOptions options;
  std::string input;
  std::string output;
};

// parseArguments() - The arguments in `words`, or the reason they are not a valid command line.
std::optional<Arguments> parseArguments(const std::vector<std::string_view>& words,
                                        std::string& error) {
  Arguments arguments;
  // Binds each flag to the SigningOptions field it fills; `given` catches repeats during the scan
  // and absent flags afterwards.
  struct Option {
    std::string_view name;
    std::string* value;
    bool given = false;
  };
  Option options[] = {{"--key", &arguments.options.keyPath},
                      {"--cert", &arguments.options.certificatePath},
                      {"--chain", &arguments.options.chainPath},
                      {"--identifier", &arguments.options.identifier}};
  std::vector<std::string_view> paths;

  for (std::size_t i = 0; i < words.size(); ++i) {
    // Any word not starting with "--" is a path wherever it stands, so options and paths may be
    // interleaved: "in --key k out" yields paths in and out.
    if (!words[i].starts_with("--")) {
      paths.push_back(words[i]);
      continue;
    }
    Option* option = nullptr;
    for (Option& candidate : options) {
      if (candidate.name == words[i]) option = &candidate;
    }
    if (option == nullptr) {
      error = "unknown option " + std::string(words[i]);
      return std::nullopt;
    }
    // The next word is taken as the value even if it begins with "--", so "--key --cert" sets the
    // key path to "--cert"; an empty word or the end of the line counts as no value.
    if (option->given || i + 1 == words.size() || words[i + 1].empty()) {
      error = std::string(words[i]) + (option->given ? " given twice" : " needs a value");
      return std::nullopt;
    }
    option->given = true;
    *option->value = words[++i];
  }

  for (const Option& option : options) {
    // Only --chain may be left out, which leaves chainPath empty.
    if (!option.given && option.name != "--chain") {
      error = std::string(option.name) + " is missing";
      return std::nullopt;
    }
  }
  // Checked after all options, so "--identifier" as the last word reports a missing value before
  // any path-count error.
  if (paths.size() != 2) {
    error = "expected INPUT and OUTPUT";
    return std::nullopt;
  }
  arguments.input = paths[0];
  arguments.output = paths[1];
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  std::string error;
  auto arguments = parseArguments(words, error);
  if (!arguments) {
    std::cerr << "codesign: " << error << "\n" << kUsage << "\n";
    return kFailure;
  }
  try {
    // Both the returned message and any exception end in the same status, so callers cannot tell
    // them apart.
    if (auto failure =
            codesign::signExecutable(arguments->options, arguments->input, arguments->output)) {
      std::cerr << "codesign: " << *failure << "\n";
      return kFailure;
    }
  } catch (const std::exception& exception) {
    std::cerr << "codesign: " << exception.what() << "\n";
    return kFailure;
  }
  return 0;
}
