/*
 * Turns a configuration text into a key that stays the same from run to run, and holds the keys of
 * accepted configurations. The text is streamed with its per-run values replaced, and the readable
 * masked text and the digest in the key both come from that one stream, so they cannot disagree.
 * Only the list of keys is shared between threads, under its mutex.
 */
#include "desktop/runtime/cores/check_verdicts.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "platform/sha256_stream.h"

namespace tovra::runtime {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Masked {
  std::size_t at = 0;
  std::size_t size = 0;
  std::string_view mask;
};

// Where the run's fresh values stand in `text`, in order, none overlapping.
std::vector<Masked> fresh_values_in(std::string_view text, const coreconfig::ConnectionInputs& inputs) {
  struct Value {
    std::string text;
    bool whole_number;
    std::string_view mask;
  };
  std::vector<Value> values;
  // A zero port and an empty credential are left out; an empty string would match at every
  // position.
  if (inputs.sidecar_port != 0) values.push_back({std::to_string(inputs.sidecar_port), true, "0"});
  if (inputs.clash_api_port && *inputs.clash_api_port != 0) {
    values.push_back({std::to_string(*inputs.clash_api_port), true, "0"});
  }
  for (const std::string* secret : {&inputs.socks_auth.username, &inputs.socks_auth.password}) {
    if (!secret->empty()) values.push_back({*secret, false, "-"});
  }
  std::vector<Masked> found;
  for (const Value& value : values) {
    // A port counts only where no digit touches it: 1080 is passed over in 11080 but masked in
    // "port": 1080.
    for (std::size_t at = text.find(value.text); at != std::string_view::npos; at = text.find(value.text, at + 1)) {
      const std::size_t end = at + value.text.size();
      if (value.whole_number &&
          ((at > 0 && is_digit(text[at - 1])) || (end < text.size() && is_digit(text[end])))) {
        continue;
      }
      found.push_back({at, value.text.size(), value.mask});
    }
  }
  // Each value was searched on its own, so the matches are sorted into text order. Of two that
  // overlap the earlier start stays, because feed_masked can only move forward.
  std::sort(found.begin(), found.end(), [](const Masked& a, const Masked& b) { return a.at < b.at; });
  std::vector<Masked> kept;
  for (const Masked& m : found) {
    if (kept.empty() || m.at >= kept.back().at + kept.back().size) kept.push_back(m);
  }
  return kept;
}

// The masked text, piece by piece, without copying the text.
void feed_masked(std::string_view text, const coreconfig::ConnectionInputs& inputs,
                 const std::function<void(std::string_view)>& sink) {
  std::size_t from = 0;
  for (const Masked& m : fresh_values_in(text, inputs)) {
    sink(text.substr(from, m.at - from));
    sink(m.mask);
    from = m.at + m.size;
  }
  sink(text.substr(from));
}

}  // namespace

std::string mask_fresh_values(std::string_view text, const coreconfig::ConnectionInputs& inputs) {
  std::string masked;
  feed_masked(text, inputs, [&](std::string_view piece) { masked.append(piece); });
  return masked;
}

std::string check_verdict_key(coreconfig::Core core, std::string_view pin, std::string_view text,
                              const coreconfig::ConnectionInputs& inputs) {
  platform::Sha256Stream hash;
  feed_masked(text, inputs, [&](std::string_view piece) { hash.update(std::span<const char>(piece.data(), piece.size())); });
  std::string key(coreconfig::core_facts(core).program);
  key += ' ';
  key += text::ascii_lower(pin);
  key += ' ';
  key += text::hex_lower(hash.finish());
  return key;
}

bool CheckVerdicts::accepted(const std::string& key) const {
  std::lock_guard lk(m_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void CheckVerdicts::remember(std::string key) {
  std::lock_guard lk(m_);
  // A key already held keeps its place, so age counts from the first acceptance, not the last use:
  // a 33rd distinct key pushes out the oldest.
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
  keys_.push_back(std::move(key));
  if (keys_.size() > kKept) keys_.pop_front();
}

}  // namespace tovra::runtime
