// The subscription metadata reader and the provider profile take what a
// subscription server sends and never crash on it. Input: header lines
// ("name: value") up to an empty line, then the body. Text fields that come
// from valid UTF-8 stay valid UTF-8, and every provider route rule the
// profile writes has an action.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/text.h"
#include "common/url/encoding.h"
#include "desktop/subscriptions/provider_profile.h"
#include "desktop/subscriptions/subscription_meta.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n\n");
  const std::string_view head = std::string_view(input).substr(0, split);
  const std::string body = url::detail::scrub_utf8(split == std::string::npos ? "" : input.substr(split + 2));

  subscriptions::HeaderMap headers;
  std::size_t pos = 0;
  while (pos <= head.size()) {
    const std::size_t nl = head.find('\n', pos);
    const std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
      headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  const std::size_t servers = size > 0 ? data[0] % 2 : 0;
  state::SubscriptionMeta meta = subscriptions::read_subscription_meta(headers, body, servers);
  for (const std::string* field : {&meta.title, &meta.profile_title, &meta.announce, &meta.announce_url,
                                   &meta.support_url, &meta.web_page_url, &meta.premium_features})
    fuzz::check(text::is_valid_utf8(*field), "metadata text is valid UTF-8");
  subscriptions::normalize_subscription_meta(meta, body);
  fuzz::check(!text::trim(meta.title).empty(), "normalised title is not blank");

  for (const std::string& profile : {meta.premium_features, body}) {
    state::TovraSettings settings = state::default_settings();
    settings.provider_route = true;
    settings.routing_profile = "provider";
    subscriptions::apply_provider_profile_settings(settings, profile);
    for (const auto& rule : settings.premium_route_rules)
      fuzz::check(rule.is_object() && rule.as_object().find("action") != nullptr, "route rule has an action");
  }
  return 0;
}
