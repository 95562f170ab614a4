#include "desktop/shell/bridge_envelope.h"

#include <utility>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/shell/messages.h"

namespace tovra::shell {

namespace {

// The text of the last top-level member named `key` (the one the parser
// keeps) of an object text the parser has accepted.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  json::TextReader reader(object_text);
  if (reader.peek_non_ws() != '{') return std::nullopt;
  reader.advance();
  std::optional<std::string_view> found;
  std::string name;
  for (bool first = true;; first = false) {
    Result<bool> more = reader.next_member(name, first);
    if (!more || !*more) return found;
    reader.peek_non_ws();
    const std::size_t begin = reader.offset();
    if (!reader.skip_value()) return found;
    if (name == key) found = object_text.substr(begin, reader.offset() - begin);
  }
}

}  // namespace

std::string reply_line(std::optional<std::string_view> id_json, const CommandReply& reply) {
  std::string line = "{";
  if (id_json) {
    line += R"("id":)";
    line += *id_json;
    line += ',';
  }
  if (reply) {
    line += R"("ok":)";
    line += *reply;
  } else {
    line += R"("err":)";
    json::write_string(line, reply.error().message);
  }
  line += '}';
  return line;
}

std::string snapshot_event_line(const state::AppSnapshot& snapshot) {
  std::string line = R"({"event":"snapshot","payload":)";
  state::serialize_snapshot(snapshot, line);
  line += '}';
  return line;
}

void answer_request_line(Dispatcher& dispatcher, std::string_view line, LineSink write) {
  auto request = json::parse(line);
  if (!request || !request->is_object()) {
    const std::string why = request ? std::string(msg::kNotJsonObject) : request.error().message;
    write(reply_line(std::nullopt, fail(std::string(msg::kBadRequestPrefix) + why)));
    return;
  }
  std::optional<std::string> id;
  if (std::optional<std::string_view> text = member_text(line, "id")) id = std::string(*text);
  const std::string* name = request->get_string("cmd");
  if (name == nullptr) {
    write(reply_line(id, fail(std::string(msg::kCmdNotString))));
    return;
  }
  json::Value args = json::Object{};
  if (json::Value* given = request->as_object().find("args")) args = std::move(*given);

  const std::string command = *name;
  dispatcher.dispatch_command(command, std::move(args),
                              [write = std::move(write), id = std::move(id)](CommandReply reply) {
                                write(reply_line(id, reply));
                              });
}

}  // namespace tovra::shell
