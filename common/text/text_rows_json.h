#pragma once
// A library's table of texts as JSON for the interface's tests: one object
// a row, {"area", "id", "reach", "pattern"}. Each library whose texts can
// reach the window writes its rows this way, from a tool of its own build
// where another library may not include its header.

#include <span>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/text/text_table.h"

namespace tovra::text {

// One row as a JSON object.
inline void append_row_json(std::string& out, std::string_view area, std::string_view id, Reach reach,
                            std::string_view pattern) {
  out += "{\"area\":";
  json::write_string(out, area);
  out += ",\"id\":";
  json::write_string(out, id);
  out += reach == Reach::user ? ",\"reach\":\"user\"" : ",\"reach\":\"log\"";
  out += ",\"pattern\":";
  json::write_string(out, pattern);
  out += '}';
}

// The rows of `rows`, each on a line of its own, after a comma unless `first`
// (which it then clears).
inline void append_rows_json(std::string& out, std::string_view area, std::span<const Row> rows, bool& first) {
  for (const Row& row : rows) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    append_row_json(out, area, row.id, row.reach, row.pattern);
  }
}

}  // namespace tovra::text
