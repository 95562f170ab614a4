// The quoting of a Windows command line, against the parsing rules of the C
// runtime (the cases of its documentation, read backwards); the Windows run
// of process_test checks the round trip through the real parser.

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace tovra::platform {
namespace {

TEST(CommandLine, QuotesOnlyWhatTheParserWouldSplitOrUnescape) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "\"a\\\"b\""},
      // Backslashes are literal unless a quote follows them.
      {"a\\\\b", "a\\\\b"},
      {"c:\\dir with space\\", "\"c:\\dir with space\\\\\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\"", "\"\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_command_line_argument(c.arg), c.quoted);
  }
}

TEST(CommandLine, QuotesTheProgramAlwaysAndJoinsWithBlanks) {
  EXPECT_EQ(build_command_line("C:\\Program Files\\core\\sing-box.exe", {"run", "-c", "C:\\cfg dir\\a.json"}),
            "\"C:\\Program Files\\core\\sing-box.exe\" run -c \"C:\\cfg dir\\a.json\"");
  EXPECT_EQ(build_command_line("x.exe", {}), "\"x.exe\"");
}

}  // namespace
}  // namespace tovra::platform
