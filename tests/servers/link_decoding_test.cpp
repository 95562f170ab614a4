/*
 * Checks the helpers that turn pieces of a share link into a server record: percent and base64
 * decoding, the country guess and the filling of the common members. The first three tests run
 * tables of labelled cases, and the label is traced so that a failure names its row while the
 * other rows still run. Both decoders report refusal as nullopt, which is distinct from an empty
 * string. The last test builds one whole record and relies on the country guess for its code and
 * flag.
 */
#include "desktop/servers/link_decoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/servers/link_test_support.h"

namespace tovra::servers {
namespace {

using test::compact;
using test::json_of;

const std::string kGlobe = "\xF0\x9F\x8C\x90";
// A flag is two regional indicators of four bytes each. Their last byte counts up from A6 for A,
// so A9 and AA spell DE.
const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
const std::string kFlagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
const std::string kFlagNL = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1";
const std::string kFlagRU = "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA";
const std::string kFlagEE = "\xF0\x9F\x87\xAA\xF0\x9F\x87\xAA";
const std::string kFlagPL = "\xF0\x9F\x87\xB5\xF0\x9F\x87\xB1";
const std::string kFlagGB = "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7";
const std::string kFlagUS = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";

TEST(PercentDecode, DecodesEscapesAndRefusesNonUtf8) {
  struct Case {
    const char* label;
    std::string input;
    std::optional<std::string> expected;
  };
  // A broken escape is no error and stays as written; nullopt is for results that are not UTF-8.
  // Decoding is a single pass: in "%2541" the "%25" becomes "%" and the "41" after it is plain
  // text, giving "%41".
  const std::vector<Case> cases = {
      {"blank", "a%20b", "a b"},
      {"two-byte letter", "caf%C3%A9", "caf\xC3\xA9"},
      {"lower-case hex", "%c3%a9", "\xC3\xA9"},
      {"percent at the end", "100%", "100%"},
      {"percent and one byte", "x%4", "x%4"},
      {"not hexadecimal", "%zz1", "%zz1"},
      {"one hex digit then not", "%4g", "%4g"},
      {"plus stays", "a+b", "a+b"},
      {"lone FF", "%FF", std::nullopt},
      {"lead byte without continuation", "%C3x", std::nullopt},
      {"escape then a letter after it", "%41%42c", "ABc"},
      {"no second round", "%2541", "%41"},
      {"percent before a whole letter", "%\xC3\xA9", "%\xC3\xA9"},
      {"percent whose pair cuts a letter", "%a\xC3\xA9", std::nullopt},
      {"raw invalid byte", "a\xFF", std::nullopt},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(percent_decode(c.input), c.expected);
  }
}

TEST(DecodeBase64Lenient, AcceptsLinkShapesAndRefusesTheRest) {
  struct Case {
    const char* label;
    std::string input;
    std::optional<std::string> expected;
  };
  // Two characters carry 12 bits, of which 8 make the byte and 4 must be zero. "YQ" ends in 0000
  // and gives "a"; "YR" ends in 0001 and is refused. A single character has only 6 bits, too few
  // for a byte. Blanks and line breaks may stand inside, a tab may not, and the two alphabets may
  // not be mixed.
  const std::vector<Case> cases = {
      {"plain", "YWJj", "abc"},
      {"trailing CR LF", "YWJj\r\n", "abc"},
      {"blank inside", "YW Jj", "abc"},
      {"line breaks inside", "YW\r\nJj\n", "abc"},
      {"Unicode blanks at the ends", "\xC2\xA0YWJj\xE3\x80\x80", "abc"},
      {"two characters get padding", "YQ", "a"},
      {"three characters get padding", "YWI", "ab"},
      {"already padded", "YQ==", "a"},
      {"standard alphabet", "+/8=", "\xFB\xFF"},
      {"URL-safe alphabet", "-_8", "\xFB\xFF"},
      {"URL-safe padded", "-_8=", "\xFB\xFF"},
      {"mixed alphabets", "+_8", std::nullopt},
      {"tab inside stays and fails", "YW\tJj", std::nullopt},
      {"unused bits set", "YR", std::nullopt},
      {"misplaced padding", "YW=Jj", std::nullopt},
      {"character outside the alphabet", "YW*j", std::nullopt},
      {"single character", "Y", std::nullopt},
      {"empty", "", std::nullopt},
      {"only blanks", "  \r\n ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Unlike percent_decode, empty input is refused here, so a caller never gets an empty success
    // from these blank rows.
    EXPECT_EQ(decode_base64_lenient(c.input), c.expected);
  }
}

TEST(GuessCountry, FlagThenKeywordThenGlobe) {
  struct Case {
    const char* label;
    std::string name;
    std::string host;
    std::string code;
    std::string flag;
  };
  // The rows fix the order of precedence: a flag in the name wins over keywords, and the globe
  // with "VPN" is left when nothing matches. "free.example.net" giving EE shows that keywords need
  // not be whole words, so a new keyword can also hit inside longer ones.
  const std::vector<Case> cases = {
      {"flag at the start", kFlagDE + " Berlin", "1.2.3.4", "DE", kFlagDE},
      {"three indicators use the first two", "x " + kFlagFR + "\xF0\x9F\x87\xA9", "h", "FR", kFlagFR},
      {"flag beats a keyword", "Russia " + kFlagNL, "h", "NL", kFlagNL},
      {"indicators not adjacent", "\xF0\x9F\x87\xA9-\xF0\x9F\x87\xAA", "h", "VPN", kGlobe},
      {"english keyword", "Server in Germany", "1.2.3.4", "DE", kFlagDE},
      {"cyrillic keyword", "\xD0\xA0\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F 1", "1.2.3.4", "RU", kFlagRU},
      {"cyrillic capitals need Unicode lower-casing",
       "\xD0\x9F\xD0\x9E\xD0\x9B\xD0\xAC\xD0\xA8\xD0\x90", "h", "PL", kFlagPL},
      {"capital latin letters", "LONDON 2", "h", "GB", kFlagGB},
      {"table order beats text order", "Moldova via Germany", "1.2.3.4", "DE", kFlagDE},
      {"keyword in the name beats one in the host", "Russia", "node.de.example", "RU", kFlagRU},
      {"keyword in the host", "Fast", "free.example.net", "EE", kFlagEE},
      {"blank-led keyword across name and host", "Fast", "us1.example.com", "US", kFlagUS},
      {"no keyword", "Fast", "node7.example.com", "VPN", kGlobe},
      {"empty", "", "", "VPN", kGlobe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Code and flag are checked apart, so a row shows which of the two went wrong.
    const CountryGuess guess = guess_country(c.name, c.host);
    EXPECT_EQ(guess.country_code, c.code);
    EXPECT_EQ(guess.flag, c.flag);
  }
}

TEST(MakeLinkServer, FillsTheCommonMembers) {
  // The first argument counts from zero and becomes the order as it is, while the id counts from
  // one: 4 gives order 4 and "srv-5".
  const TovraServer s = make_link_server(4, ImportCheck::skip, "vless", "Node in Germany", "n.example.com", 8443,
                                         json_of(R"({"type":"vless","tag":"old"})").as_object());
  EXPECT_EQ(s.id, "srv-5");
  EXPECT_EQ(s.order, 4u);
  EXPECT_EQ(s.name, "Node in Germany");
  EXPECT_EQ(s.tag, "Node in Germany");
  EXPECT_EQ(s.protocol, "vless");
  EXPECT_EQ(s.address, "n.example.com");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.country_code, "DE");
  EXPECT_EQ(s.flag, kFlagDE);
  EXPECT_EQ(s.ping, std::nullopt);
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.provider_route.is_null());
  EXPECT_TRUE(s.provider_rule_set.is_null());
  // The outbound came in with the tag "old"; the server's name must replace it, so that the tag in
  // raw and the one in the record agree.
  EXPECT_EQ(compact(s.raw.parse()), compact(json_of(R"({"type":"vless","tag":"Node in Germany"})")));
}

}  // namespace
}  // namespace tovra::servers
