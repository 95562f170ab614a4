#include <unicode/uidna.h>

#include <cstdint>
#include <limits>

#include "common/url/idna.h"

namespace tovra::url {
namespace {

// One UIDNA object per option set, opened on first use. ICU documents a
// UIDNA as immutable once opened, so concurrent conversions may share it.
class Converter {
 public:
  explicit Converter(bool strict) {
    std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
    if (strict) options |= UIDNA_USE_STD3_RULES;
    UErrorCode status = U_ZERO_ERROR;
    idna_ = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Converter() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  const UIDNA* get() const { return idna_; }

 private:
  UIDNA* idna_ = nullptr;
};

// ICU always reports hyphen and length problems; the lenient conversion
// (CheckHyphens and VerifyDnsLength off) does not count them.
constexpr std::uint32_t kStrictOnlyErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view utf8_domain, bool be_strict) {
  static const Converter lenient(false);
  static const Converter strict(true);
  const UIDNA* idna = be_strict ? strict.get() : lenient.get();
  if (idna == nullptr) return std::nullopt;
  if (utf8_domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return std::nullopt;
  }
  const auto length = static_cast<std::int32_t>(utf8_domain.size());

  std::string out(utf8_domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written =
        uidna_nameToASCII_UTF8(idna, utf8_domain.data(), length, out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    std::uint32_t errors = info.errors;
    if (!be_strict) errors &= ~kStrictOnlyErrors;
    if (errors != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

}  // namespace tovra::url
