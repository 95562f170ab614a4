#include "desktop/app/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/app/messages.h"

namespace tovra::app {

std::optional<int> answer_information_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string_view answer;
    if (argument == msg::kHelpOption || argument == msg::kShortHelpOption) {
      answer = msg::kUsage;
    } else if (argument == msg::kVersionOption) {
      answer = msg::kVersionLine;
    } else if (argument == msg::kConnectAfterElevation) {
      continue;
    } else {
      // Anything else is a mistake of the caller: said, with the usage, on
      // standard error, and no window opens.
      const std::string text = msg::unknown_argument(argument) + std::string(msg::kUsage);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      return kUsageExitStatus;
    }
    const bool written = std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace tovra::app
