#include "desktop/state/protected_value.h"

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::state {

Result<std::string> protect_value(std::string_view plain) {
  TOVRA_ASSIGN(std::string blob, platform::protect_for_user(plain));
  return std::string(kProtectedPrefix) + text::base64_encode(blob);
}

Result<UnprotectedValue> unprotect_value(std::string_view stored) {
  if (!stored.starts_with(kProtectedPrefix)) return UnprotectedValue{StoredForm::Plain, std::string(stored)};
  const auto blob = text::base64_decode(stored.substr(kProtectedPrefix.size()));
  // Not our encoding after all: an older file's plain text that happens to
  // begin with the prefix.
  if (!blob) return UnprotectedValue{StoredForm::Plain, std::string(stored)};
  TOVRA_ASSIGN(std::string plain, platform::unprotect_for_user(*blob));
  return UnprotectedValue{StoredForm::Protected, std::move(plain)};
}

}  // namespace tovra::state
