#pragma once
// Result<T>: every operation that can fail returns one of these. The error
// holds exactly one user-facing message text; clauses are joined with "; ".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tovra {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // Adds a clause after the current text, separated by "; ".
  Error& append(std::string_view clause) {
    if (!message.empty()) message += "; ";
    message += clause;
    return *this;
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace tovra

// TOVRA_TRY(expr): returns the error of a failed Result/Status from the
// enclosing function. TOVRA_ASSIGN(var, expr): declares var from a Result.
#define TOVRA_CONCAT_INNER(a, b) a##b
#define TOVRA_CONCAT(a, b) TOVRA_CONCAT_INNER(a, b)
#define TOVRA_TRY(expr)                                              \
  do {                                                               \
    auto&& tovra_try_result_ = (expr);                               \
    if (!tovra_try_result_) return ::tovra::fail(std::move(tovra_try_result_).error()); \
  } while (0)
#define TOVRA_ASSIGN_IMPL(tmp, var, expr)                    \
  auto tmp = (expr);                                         \
  if (!tmp) return ::tovra::fail(std::move(tmp).error());    \
  var = std::move(*tmp)
#define TOVRA_ASSIGN(var, expr) TOVRA_ASSIGN_IMPL(TOVRA_CONCAT(tovra_assign_, __LINE__), var, expr)
