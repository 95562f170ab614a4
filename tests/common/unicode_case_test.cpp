#include <gtest/gtest.h>

#include <string>

#include "common/text/text.h"

namespace tovra::text {
namespace {

TEST(UnicodeLower, MapsTextByTheUnicodeTables) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"Hello, World 123!", "hello, world 123!"},
      {"@AZ[`az{", "@az[`az{"},                          // neighbours of the letter ranges
      {"\u00C0\u00C9\u00DE\u00DF\u0178", "\u00E0\u00E9\u00FE\u00DF\u00FF"},  // ß stays, Ÿ -> ÿ
      {"\u0420\u041E\u0421\u0421\u0418\u042F", "\u0440\u043E\u0441\u0441\u0438\u044F"},  // РОССИЯ
      {"\u0130", "i\u0307"},                              // İ: two code points
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"\u01C5", "\u01C6"},                               // title-case ǅ
      {"\u212A", "k"},                                    // Kelvin sign shrinks to one byte
      {"\u0436\u4E2D\u00E9", "\u0436\u4E2D\u00E9"},       // already lower or caseless
      {"\U00010400\U00010427", "\U00010428\U0001044F"},   // Deseret
      {"\U0001E900", "\U0001E922"},                       // Adlam
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(unicode_lower(c.input), c.expected);
  }
}

TEST(UnicodeLower, CapitalSigmaIsFinalOnlyAtTheEndOfAWord) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},              // ΟΔΟΣ -> οδος
      {"\u03A3", "\u03C3"},                                                   // alone
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},                           // in the middle
      {"\u03A3\u0391", "\u03C3\u03B1"},                                       // at the start
      {"\u039F\u03A3 \u039F\u03A3", "\u03BF\u03C2 \u03BF\u03C2"},             // each word
      {"\u03A3\u03A3", "\u03C3\u03C2"},
      {"A\u03A3", "a\u03C2"},                                                 // any cased letter
      {"1\u03A3", "1\u03C3"},
      {"\u0391'\u03A3", "\u03B1'\u03C2"},                                     // ' is case-ignorable
      {"\u0391\u0301\u03A3", "\u03B1\u0301\u03C2"},                           // so is a combining mark
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},                         // a letter after the '
      {"\u0391\u03A3.", "\u03B1\u03C2."},
      {"\u0391\u03A3\xff", "\u03B1\u03C2\xff"},                               // invalid byte after
      {"\xff\u03A3", "\xff\u03C3"},                                           // invalid byte before
      {"\u0391\xcf\u03A3", "\u03B1\xcf\u03C3"},                               // lone lead byte between
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(unicode_lower(c.input), c.expected);
  }
}

TEST(UnicodeLower, CopiesInvalidBytesUnchanged) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},
      {"\xc3\x89\x89", "\xc3\xa9\x89"},              // É then a stray continuation byte
      {"\xc0\xafZ", "\xc0\xafz"},                    // overlong
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},            // surrogate
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},      // above U+10FFFF
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(unicode_lower(c.input), c.expected);
  }
}

// The eight-byte ASCII path against one byte at a time, across every offset
// where a non-ASCII character may interrupt it.
TEST(UnicodeLower, AsciiRunsOfAnyLengthAndAlignment) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  EXPECT_EQ(unicode_lower(all), ascii_lower(all));
  for (std::size_t cut = 0; cut <= 20; ++cut) {
    const std::string head = all.substr(0x3C, cut);
    SCOPED_TRACE(head);
    EXPECT_EQ(unicode_lower(head + "\u0410" + head), ascii_lower(head) + "\u0430" + ascii_lower(head));
  }
}

// Ⱥ (2 bytes) lower-cases to ⱥ (3 bytes): the output outgrows the input.
TEST(UnicodeLower, OutputLongerThanInput) {
  std::string input = "HOST.";
  std::string expected = "host.";
  for (int i = 0; i < 40; ++i) {
    input += "\u023A";
    expected += "\u2C65";
  }
  EXPECT_EQ(unicode_lower(input), expected);
  EXPECT_EQ(unicode_lower(std::string(30, '\xc4') + "\u0130"), std::string(30, '\xc4') + "i\u0307");
}

TEST(UnicodeAlphabetic, FollowsTheDerivedProperty) {
  struct Case {
    char32_t cp;
    bool alphabetic;
  } cases[] = {
      {U'a', true},      {U'Z', true},      {U'0', false},     {U'_', false},
      {U'-', false},     {U' ', false},     {U'@', false},     {U'[', false},
      {0x00AA, true},    {0x00B5, true},    {0x00D7, false},   // ª µ ×
      {0x4E2D, true},    {0x3042, true},    {0xAC00, true},    // 中 あ 가
      {0x1F600, false},  {0x2764, false},                      // emoji
      {0x0345, true},    {0x0301, false},                      // combining marks
      {0x0660, false},   {0x2160, true},                       // Arabic-Indic zero, Roman numeral one
      {0x10400, true},   {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(is_unicode_alphabetic(c.cp), c.alphabetic);
  }
}

}  // namespace
}  // namespace tovra::text
