#include "desktop/servers/yaml_value.h"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/servers/messages.h"

namespace tovra::servers {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kCoreTags[] = {"tag:yaml.org,2002:null", "tag:yaml.org,2002:bool",
                                          "tag:yaml.org,2002:int", "tag:yaml.org,2002:float"};

std::string_view as_view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool all_digits(std::string_view s, int base) {
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c <= (base == 8 ? '7' : '9'));
    if (!ok) return false;
  }
  return !s.empty();
}

// [0-9]+(\.[0-9]*)?|\.[0-9]+, then an optional exponent; the sign is gone.
bool is_float_form(std::string_view s) {
  std::size_t i = 0;
  std::size_t whole = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++whole;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// Numbers of the core schema that a JSON number can hold exactly enough;
// anything else stays text so that no digits are lost.
std::optional<json::Value> resolve_number(std::string_view s) {
  bool negative = false;
  bool has_sign = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    has_sign = true;
    body.remove_prefix(1);
  }
  if (!has_sign && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    const int base = body[1] == 'x' ? 16 : 8;
    const std::string_view digits = body.substr(2);
    if (!all_digits(digits, base)) return std::nullopt;
    std::uint64_t v = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
    return json::Value(v);
  }
  if (all_digits(body, 10)) {
    // "007" is text in the core schema (and usually a password or a code).
    if (body.size() > 1 && body[0] == '0') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (res.ec != std::errc()) return std::nullopt;
    if (!negative) return json::Value(magnitude);
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return json::Value(static_cast<std::int64_t>(0 - magnitude));
  }
  if (!is_float_form(body)) return std::nullopt;
  double d = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  if (res.ec != std::errc() || res.ptr != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
  return json::Value(negative ? -d : d);
}

json::Value resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  if (auto n = resolve_number(s)) return std::move(*n);
  return json::Value(std::string(s));
}

json::Value scalar_value(std::string_view text, std::string_view tag, bool plain) {
  if (tag.empty()) return plain ? resolve_plain(text) : json::Value(std::string(text));
  if (tag == "!" || tag == kStrTag || tag == kBinaryTag) return json::Value(std::string(text));
  if (std::find(std::begin(kCoreTags), std::end(kCoreTags), tag) != std::end(kCoreTags)) return resolve_plain(text);
  // Application tags carry no meaning here; the scalar reads as untagged.
  return plain ? resolve_plain(text) : json::Value(std::string(text));
}

struct Anchored {
  json::Value value;
  std::optional<std::string> scalar_text;  // as written, for use as a key
  std::uint64_t nodes = 0;
  std::uint64_t text_bytes = 0;
  std::size_t height = 0;  // nesting levels of the value; 0 for a scalar
};

struct MapEntry {
  std::string key;
  json::Value value;
};

struct Frame {
  bool is_map = false;
  std::size_t height = 1;
  std::string anchor;
  std::uint64_t nodes_before = 0;
  std::uint64_t text_before = 0;
  json::Array items;
  std::vector<MapEntry> entries;
  std::vector<json::Value> merges;
  bool has_key = false;
  bool key_is_merge = false;
  std::string key;
};

// One mapping's object: its own keys (the last of a repeated key) win over
// merged ones; among merged sources the earlier wins. Sorting once keeps a
// mapping of many keys in n log n.
Result<json::Object> finish_mapping(Frame& frame) {
  struct Candidate {
    std::string* key;
    json::Value* value;
    std::int64_t rank;  // lowest wins
  };
  std::vector<Candidate> candidates;
  candidates.reserve(frame.entries.size());
  for (std::size_t i = 0; i < frame.entries.size(); ++i) {
    candidates.push_back({&frame.entries[i].key, &frame.entries[i].value, -static_cast<std::int64_t>(i) - 1});
  }
  std::int64_t merged = 0;
  auto add_source = [&](json::Value& source) -> bool {
    if (!source.is_object()) return false;
    for (json::Member& m : source.as_object()) candidates.push_back({&m.key, &m.value, merged++});
    return true;
  };
  for (json::Value& source : frame.merges) {
    bool ok = true;
    if (source.is_array()) {
      for (json::Value& item : source.as_array()) ok = ok && add_source(item);
    } else {
      ok = add_source(source);
    }
    if (!ok) return fail(std::string(msg::kYamlMergeKeyInvalid));
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const int c = std::string_view(*a.key).compare(*b.key);
    return c != 0 ? c < 0 : a.rank < b.rank;
  });
  json::Object object;
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t j = i + 1;
    while (j < candidates.size() && *candidates[j].key == *candidates[i].key) ++j;
    // Keys arrive in order, so every set() appends.
    object.set(std::move(*candidates[i].key), std::move(*candidates[i].value));
    i = j;
  }
  return object;
}

class Builder {
 public:
  explicit Builder(const YamlLimits& limits) : limits_(limits) {}

  Status scalar(const yaml_event_t& e) {
    const std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const std::string_view tag = as_view(e.data.scalar.tag);
    const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    TOVRA_TRY(count(1, text.size()));
    json::Value value = scalar_value(text, tag, plain);
    const std::string_view anchor = as_view(e.data.scalar.anchor);
    if (!anchor.empty()) TOVRA_TRY(remember(std::string(anchor), value, std::string(text), 1, text.size(), 0));
    return deliver(std::move(value), 0, text, plain && tag.empty() && text == "<<");
  }

  Status alias(const yaml_event_t& e) {
    const std::string name(as_view(e.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return fail(msg::yaml_alias_unknown(name));
    const Anchored& a = it->second;
    // An alias nests its value where it stands, so the cap holds for the
    // expanded document too.
    if (stack_.size() + a.height > limits_.max_depth) return depth_error();
    TOVRA_TRY(count(a.nodes, a.text_bytes));
    return deliver(a.value, a.height, a.scalar_text, false);
  }

  Status start(bool is_map, const yaml_char_t* anchor) {
    if (stack_.size() >= limits_.max_depth) return depth_error();
    TOVRA_TRY(count(1, 0));
    Frame frame;
    frame.is_map = is_map;
    frame.anchor = std::string(as_view(anchor));
    frame.nodes_before = nodes_ - 1;
    frame.text_before = text_bytes_;
    stack_.push_back(std::move(frame));
    return ok();
  }

  Status end() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    json::Value value;
    if (frame.is_map) {
      TOVRA_ASSIGN(json::Object object, finish_mapping(frame));
      value = json::Value(std::move(object));
    } else {
      value = json::Value(std::move(frame.items));
    }
    if (!frame.anchor.empty()) {
      TOVRA_TRY(remember(frame.anchor, value, std::nullopt, nodes_ - frame.nodes_before,
                         text_bytes_ - frame.text_before, frame.height));
    }
    return deliver(std::move(value), frame.height, std::nullopt, false);
  }

  json::Value take_root() { return root_ ? std::move(*root_) : json::Value(nullptr); }

 private:
  Status depth_error() const {
    return fail(msg::yaml_too_deep(std::to_string(limits_.max_depth)));
  }

  Status count(std::uint64_t nodes, std::uint64_t text_bytes) {
    if (nodes > limits_.max_nodes - std::min(nodes_, limits_.max_nodes)) {
      return fail(msg::yaml_too_many_nodes(std::to_string(limits_.max_nodes)));
    }
    if (text_bytes > limits_.max_text_bytes - std::min(text_bytes_, limits_.max_text_bytes)) {
      return fail(msg::yaml_too_much_text(std::to_string(limits_.max_text_bytes)));
    }
    nodes_ += nodes;
    text_bytes_ += text_bytes;
    return ok();
  }

  // The stored copy is work too, so it is counted like the nodes it holds.
  Status remember(std::string name, const json::Value& value, std::optional<std::string> text, std::uint64_t nodes,
                  std::uint64_t text_bytes, std::size_t height) {
    TOVRA_TRY(count(nodes, text_bytes));
    anchors_[std::move(name)] = Anchored{value, std::move(text), nodes, text_bytes, height};
    return ok();
  }

  // `text`: the scalar as written, which is its text as a key.
  Status deliver(json::Value value, std::size_t height, std::optional<std::string_view> text, bool merge_key) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return ok();
    }
    Frame& top = stack_.back();
    if (top.is_map && !top.has_key) {
      // A key becomes text, so its own nesting does not count.
      top.key = text ? std::string(*text) : json::to_compact(value);
      top.key_is_merge = merge_key;
      top.has_key = true;
      return ok();
    }
    top.height = std::max(top.height, height + 1);
    if (!top.is_map) {
      top.items.push_back(std::move(value));
      return ok();
    }
    top.has_key = false;
    if (top.key_is_merge) {
      top.merges.push_back(std::move(value));
    } else {
      top.entries.push_back(MapEntry{std::move(top.key), std::move(value)});
    }
    return ok();
  }

  const YamlLimits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<json::Value> root_;
  std::uint64_t nodes_ = 0;
  std::uint64_t text_bytes_ = 0;
};

class Parser {
 public:
  Parser() { ready_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &parser_; }

  Error error() const {
    const std::string problem = parser_.problem ? parser_.problem : "out of memory";
    if (parser_.error == YAML_READER_ERROR) {
      return Error("invalid YAML: " + problem + " at byte " + std::to_string(parser_.problem_offset));
    }
    return Error("invalid YAML: " + problem + " at line " + std::to_string(parser_.problem_mark.line + 1) +
                 " column " + std::to_string(parser_.problem_mark.column + 1));
  }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

struct Event {
  yaml_event_t event{};
  bool filled = false;
  ~Event() {
    if (filled) yaml_event_delete(&event);
  }
};

}  // namespace

Result<json::Value> parse_yaml(std::string_view text, const YamlLimits& limits) {
  if (text.size() > limits.max_input_bytes) {
    return fail(msg::yaml_too_large(std::to_string(limits.max_input_bytes)));
  }
  Parser parser;
  if (!parser.ready()) return fail(std::string(msg::kYamlReaderFailed));
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder builder(limits);
  while (true) {
    Event ev;
    if (!yaml_parser_parse(parser.get(), &ev.event)) return fail(parser.error());
    ev.filled = true;
    const yaml_event_t& e = ev.event;
    switch (e.type) {
      case YAML_SCALAR_EVENT: TOVRA_TRY(builder.scalar(e)); break;
      case YAML_ALIAS_EVENT: TOVRA_TRY(builder.alias(e)); break;
      case YAML_SEQUENCE_START_EVENT: TOVRA_TRY(builder.start(false, e.data.sequence_start.anchor)); break;
      case YAML_MAPPING_START_EVENT: TOVRA_TRY(builder.start(true, e.data.mapping_start.anchor)); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: TOVRA_TRY(builder.end()); break;
      // Only the first document counts; what follows it is not read.
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT: return builder.take_root();
      default: break;
    }
  }
}

}  // namespace tovra::servers
