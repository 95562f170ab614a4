#include "desktop/subscriptions/subscription_url.h"

#include "common/text/text.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {

Result<url::Url> validate_subscription_url(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.size() > 4096) return fail(std::string(msg::kUrlInvalid));
  auto parsed = url::parse(trimmed);
  if (!parsed) return fail(std::string(msg::kUrlInvalid));
  return validate_subscription_url(std::move(*parsed));
}

Result<url::Url> validate_subscription_url(url::Url parsed) {
  if (parsed.scheme != "https") return fail(std::string(msg::kUrlNotHttps));
  if (!parsed.username.empty() || !parsed.password.empty()) return fail(std::string(msg::kUrlCredentials));
  if (!parsed.host || parsed.host->empty()) return fail(std::string(msg::kUrlNoHost));
  std::string_view host = *parsed.host;
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string lowered = text::ascii_lower(host);
  if (lowered == "localhost" || lowered.ends_with(".localhost")) return fail(std::string(msg::kUrlLocalHost));
  if (!parsed.port_or_default()) return fail(std::string(msg::kUrlNoPort));
  return parsed;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

}  // namespace tovra::subscriptions
