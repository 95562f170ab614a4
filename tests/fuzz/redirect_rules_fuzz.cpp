// The redirect rules of a subscription download, on any Location value and
// any current address: they never crash, and a target they accept is an
// https address with a host and a port, without credentials, that passes
// the address rules again when written out and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url/url.h"
#include "desktop/http/header_map.h"
#include "desktop/subscriptions/https_attempt.h"
#include "desktop/subscriptions/subscription_url.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  // "current address\nlocation value"
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view current_text = nl == std::string_view::npos ? std::string_view("https://sub.example:443/a") : input.substr(0, nl);
  const std::string_view location = nl == std::string_view::npos ? input : input.substr(nl + 1);

  auto current = subscriptions::validate_subscription_url(current_text);
  if (!current) return 0;
  if (!subscriptions::is_valid_location(location)) return 0;
  auto next = url::parse(location, *current);
  if (!next) return 0;
  auto checked = subscriptions::validate_subscription_url(std::move(*next));
  if (!checked) return 0;
  fuzz::check(checked->scheme == "https", "a redirect target is https");
  fuzz::check(checked->host.has_value() && !checked->host->empty(), "a redirect target has a host");
  fuzz::check(checked->username.empty() && checked->password.empty(), "a redirect target has no credentials");
  auto again = subscriptions::validate_subscription_url(checked->href());
  fuzz::check(again.has_value() && again->href() == checked->href(), "an accepted target reads back the same");
  (void)subscriptions::same_origin(*checked, *current);
  return 0;
}
