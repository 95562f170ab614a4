/*
 * Joins the program and its arguments, each quoted on its own, with single blanks between.
 */
#include "platform/command_line.h"

namespace tovra::platform {

std::string quote_command_line_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      // Held back until the next character, or the end, shows whether the run needs doubling.
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Two backslashes before a quote become five: four for the pair, one escaping the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) line += " " + quote_command_line_argument(a);
  return line;
}

}  // namespace tovra::platform
