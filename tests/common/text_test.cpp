#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text/text.h"
#include "common/text/utf16.h"

namespace tovra::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // U+00A0 and U+3000
      {"\xe2\x80\x8a" "a" "\xe2\x80\xa8", "a"},    // U+200A, U+2028
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},    // U+200B is not White_Space
      {"\xc2\x85", ""},                            // U+0085
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.expected);
  }
}

TEST(Text, SplitWhiteSpaceDropsEmptyPieces) {
  const auto pieces = split_white_space("  a\t\tbb\xe3\x80\x80" "c \n");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "bb");
  EXPECT_EQ(pieces[2], "c");
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(is_valid_utf8(bad));
    // Found after ASCII runs of every length around the eight-byte steps.
    for (std::size_t run = 1; run <= 17; ++run) {
      EXPECT_FALSE(is_valid_utf8(std::string(run, 'a') + bad + "tail")) << run;
      EXPECT_TRUE(is_valid_utf8(std::string(run, 'a') + "\xc3\xa9" + std::string(run, 'b'))) << run;
    }
  }
}

TEST(Text, ControlCharactersIncludeC1) {
  EXPECT_TRUE(has_control_characters("a\x7f"));
  EXPECT_TRUE(has_control_characters("a\xc2\x9f"));
  EXPECT_FALSE(has_control_characters("a\xc2\xa0"));
}

TEST(Text, Base64RoundTripAndStrictDecoding) {
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(base64_decode("Zm9v=mFy"));
  EXPECT_FALSE(base64_decode("Zm9"));
  EXPECT_FALSE(base64_decode("Zm!v"));
}

TEST(Text, Base64ExactAlphabetsPaddingAndUnusedBits) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    bool padded;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"+/8=", Base64Alphabet::standard, true, std::string("\xfb\xff")},
      {"-_8=", Base64Alphabet::standard, true, std::nullopt},
      {"-_8=", Base64Alphabet::url_safe, true, std::string("\xfb\xff")},
      {"+/8=", Base64Alphabet::url_safe, true, std::nullopt},
      {"-_8", Base64Alphabet::url_safe, false, std::string("\xfb\xff")},
      {"-_8=", Base64Alphabet::url_safe, false, std::nullopt},  // no "=" when unpadded
      {"-_8", Base64Alphabet::url_safe, true, std::nullopt},
      {"Zm9vY", Base64Alphabet::url_safe, false, std::nullopt},  // one character left over
      {"Zg==", Base64Alphabet::standard, true, std::string("f")},
      {"Zh==", Base64Alphabet::standard, true, std::nullopt},  // unused bits set
      {"Zm8=", Base64Alphabet::standard, true, std::string("fo")},
      {"Zm9=", Base64Alphabet::standard, true, std::nullopt},
      {"Zh", Base64Alphabet::url_safe, false, std::nullopt},
      {"Zm9", Base64Alphabet::url_safe, false, std::nullopt},
      {"Zg=a", Base64Alphabet::standard, true, std::nullopt},
      {"", Base64Alphabet::standard, true, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode_exact(c.text, c.alphabet, c.padded), c.bytes);
  }
  // The older decoder keeps accepting set unused bits.
  EXPECT_EQ(base64_decode("Zh=="), std::string("f"));
}

TEST(Text, UuidV4Layout) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  EXPECT_EQ(format_uuid_v4(bytes), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
}

TEST(Utf16, ConvertsValidUtf8BothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", u"\U0001F1E9\U0001F1EA"},  // a pair of surrogate pairs
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, RefusesInvalidUtf8AndReplacesUnpairedSurrogates) {
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\xFF"}) {
    EXPECT_EQ(utf8_to_utf16(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', char16_t(0xDBFF)}), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovra::text
