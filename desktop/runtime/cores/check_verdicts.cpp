#include "desktop/runtime/cores/check_verdicts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "platform/platform.h"

namespace tovra::runtime {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` with every occurrence of `value` replaced by `mask`; with
// `whole_number`, only where no digit stands right before or after it.
std::string replace_all(std::string_view text, std::string_view value, std::string_view mask, bool whole_number) {
  if (value.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
    const std::size_t end = at + value.size();
    if (whole_number && ((at > 0 && is_digit(text[at - 1])) || (end < text.size() && is_digit(text[end])))) continue;
    out.append(text.substr(from, at - from));
    out.append(mask);
    from = end;
    at = end - 1;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string mask_fresh_values(std::string_view text, const coreconfig::ConnectionInputs& inputs) {
  std::vector<std::uint16_t> ports;
  if (inputs.sidecar_port != 0) ports.push_back(inputs.sidecar_port);
  if (inputs.clash_api_port && *inputs.clash_api_port != 0) ports.push_back(*inputs.clash_api_port);
  std::string masked(text);
  for (const std::uint16_t port : ports) masked = replace_all(masked, std::to_string(port), "0", true);
  for (const std::string* secret : {&inputs.socks_auth.username, &inputs.socks_auth.password}) {
    masked = replace_all(masked, *secret, "-", false);
  }
  return masked;
}

std::string check_verdict_key(coreconfig::Core core, std::string_view pin, std::string_view text,
                              const coreconfig::ConnectionInputs& inputs) {
  std::string key(coreconfig::core_facts(core).program);
  key += ' ';
  key += text::ascii_lower(pin);
  key += ' ';
  key += text::hex_lower(platform::sha256(mask_fresh_values(text, inputs)));
  return key;
}

bool CheckVerdicts::accepted(const std::string& key) const {
  std::lock_guard lk(m_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void CheckVerdicts::remember(std::string key) {
  std::lock_guard lk(m_);
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
  keys_.push_back(std::move(key));
  if (keys_.size() > kKept) keys_.pop_front();
}

}  // namespace tovra::runtime
