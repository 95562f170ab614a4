#pragma once
// The file form of values protected for the current user: "dpapi:" followed
// by the standard base64 of the protected blob. A value without that form is
// an older file's plain text.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::state {

// A protected value found in a file that could not be unprotected (a file
// copied from another user or machine). The record shows the value empty;
// the stored form is written back unchanged until the user replaces it.
struct KeptProtectedValue {
  std::string stored;  // the file's text for the value, as it stood
  std::string reason;  // why it could not be unprotected
  bool operator==(const KeptProtectedValue&) const = default;
};

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// Protects `plain` and returns its file form.
Result<std::string> protect_value(std::string_view plain);

enum class StoredForm { Plain, Protected };
struct UnprotectedValue {
  StoredForm form;
  std::string text;  // the plain text (for a plain stored value, the value itself)
};
// Reads a stored value. A protected value that cannot be unprotected is an
// error whose text says why.
Result<UnprotectedValue> unprotect_value(std::string_view stored);

// Whether two texts of a state file are the same but for their protected
// values: each JSON string of the protected form ("dpapi:" and base64) in
// one stands against one in the other, whatever its blob. Protection gives
// new bytes for every write of the same value; this tells a file that holds
// what a write of its record would give, once its values unprotect to the
// record's.
bool same_but_for_protected_values(std::string_view a, std::string_view b);

}  // namespace tovra::state
