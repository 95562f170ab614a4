#pragma once
// Writes an object whose keys come in a fixed order (records), compact or
// indented by two spaces per level, in the same layout as the generic writers.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tovra::json {

class ObjectWriter {
 public:
  // `level` is the nesting level of the object itself; negative = compact.
  ObjectWriter(std::string& out, int level) : out_(out), level_(level) { out_ += '{'; }

  // Writes the separator and the key; the caller then writes the value.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    if (level_ >= 0) write_newline_indent(out_, level_ + 1);
    write_string(out_, k);
    out_ += level_ >= 0 ? ": " : ":";
    return out_;
  }
  // Level for values nested under a key (negative stays compact).
  int child_level() const { return level_ >= 0 ? level_ + 1 : -1; }

  void finish() {
    if (level_ >= 0 && !first_) write_newline_indent(out_, level_);
    out_ += '}';
  }

  // Value writers for the common field types.
  void string(std::string_view k, std::string_view v) { write_string(key(k), v); }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void number(std::string_view k, std::uint64_t v) { append_integer(key(k), v); }
  void signed_number(std::string_view k, std::int64_t v) { append_integer(key(k), v); }
  template <class T>
  void optional_number(std::string_view k, const std::optional<T>& v) {
    if (v) append_integer(key(k), *v); else key(k) += "null";
  }
  void optional_string(std::string_view k, const std::optional<std::string>& v) {
    if (v) write_string(key(k), *v); else key(k) += "null";
  }
  void value(std::string_view k, const Value& v) {
    std::string& o = key(k);
    if (level_ >= 0) write_indented(o, v, level_ + 1); else write_compact(o, v);
  }
  // A value given as its compact text, in the same layout as value().
  void compact_text(std::string_view k, std::string_view text) {
    std::string& o = key(k);
    if (level_ >= 0) write_compact_text_indented(o, text, level_ + 1); else o += text;
  }

 private:
  template <class T>
  static void append_integer(std::string& o, T n) {
    char buf[24];
    o.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  }

  std::string& out_;
  int level_;
  bool first_ = true;
};

// Writes `items` as an array with `write_item(out, item, level)`, in the same
// layout as the generic writers (negative level = compact).
template <class Range, class F>
void write_array(std::string& out, const Range& items, int level, F&& write_item) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    if (level >= 0) write_newline_indent(out, level + 1);
    write_item(out, item, level >= 0 ? level + 1 : -1);
  }
  if (level >= 0 && !first) write_newline_indent(out, level);
  out += ']';
}

}  // namespace tovra::json
