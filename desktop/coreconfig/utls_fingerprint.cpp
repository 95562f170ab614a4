#include "desktop/coreconfig/utls_fingerprint.h"

#include <algorithm>

#include "common/text/text.h"
#include "desktop/coreconfig/messages.h"

namespace tovra::coreconfig {
namespace {

constexpr std::string_view kKnown[] = {"chrome", "firefox", "edge",    "safari", "360",
                                       "qq",     "ios",     "android", "random", "randomized"};

void collect(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const json::Value& item : value.as_array()) collect(item, out);
    return;
  }
  if (!value.is_object()) return;
  for (const json::Member& m : value.as_object()) {
    if (m.value.is_string() && (m.key == "fingerprint" || m.key == "client-fingerprint")) {
      const std::string_view fp = text::trim(m.value.as_string());
      if (!fp.empty() && !is_known_utls_fingerprint(fp)) {
        // The provider's text goes into the log only as plain characters.
        std::string shown;
        for (char c : fp.substr(0, 32)) shown += (c >= 0x21 && c <= 0x7E) ? c : '?';
        out.push_back(msg::utls_fingerprint_unknown(shown));
      }
    } else {
      collect(m.value, out);
    }
  }
}

}  // namespace

bool is_known_utls_fingerprint(std::string_view fingerprint) {
  const std::string lower = text::ascii_lower(text::trim(fingerprint));
  return std::find(std::begin(kKnown), std::end(kKnown), lower) != std::end(kKnown);
}

std::string utls_fingerprint_for_core(std::string_view fingerprint) {
  if (is_known_utls_fingerprint(fingerprint)) return text::ascii_lower(text::trim(fingerprint));
  return std::string(kDefaultUtlsFingerprint);
}

std::vector<std::string> utls_fingerprint_warnings(const json::Value& value) {
  std::vector<std::string> out;
  collect(value, out);
  return out;
}

}  // namespace tovra::coreconfig
