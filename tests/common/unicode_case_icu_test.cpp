// Cross-checks the generated tables against ICU code point by code point.
// ICU is on Linux only; the Windows build runs the other tests.

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <gtest/gtest.h>

#include <string>

#include "common/text/text.h"

namespace tovra::text {
namespace {

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// ICU's root-locale lower-case of one code point, in UTF-8.
std::string icu_lower(char32_t cp) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[16];
  UErrorCode error = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 16, src, src_len, "", &error);
  EXPECT_TRUE(U_SUCCESS(error)) << u_errorName(error);
  std::string out;
  for (int32_t i = 0; U_SUCCESS(error) && i < len;) {
    UChar32 c;
    U16_NEXT(dst, i, len, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

class UnicodeIcu : public testing::Test {
 protected:
  void SetUp() override {
    // Another Unicode version in ICU differs in new characters, not in our code.
    ASSERT_STREQ(U_UNICODE_VERSION, "15.0") << "the tables are generated from Unicode 15.0";
  }
};

TEST_F(UnicodeIcu, LowerMatchesIcuForEveryCodePoint) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_surrogate(cp)) continue;
    std::string input;
    append_utf8(input, cp);
    const std::string ours = unicode_lower(input);
    const std::string icu = icu_lower(cp);
    if (ours != icu && ++mismatches <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": "
                    << testing::PrintToString(ours) << " vs ICU " << testing::PrintToString(icu);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(UnicodeIcu, AlphabeticMatchesIcuForEveryCodePoint) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool icu = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
    if (is_unicode_alphabetic(cp) != icu && ++mismatches <= 20) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": ICU says " << icu;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tovra::text
