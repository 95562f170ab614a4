#include "desktop/shell/bridge_envelope.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/shell/messages.h"

namespace tovra::shell {

namespace {

// The text of the last top-level member named `key` (the one the parser
// keeps) of an object text; of a text the parser refuses, the last one
// read before the fault.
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

namespace {

// An update with more changed servers than this is sent whole: past a
// quarter of the list the update saves little, and small lists never need it.
std::size_t update_limit(std::size_t servers) { return std::max<std::size_t>(16, servers / 4); }

void write_update_servers(std::string& out, const state::ShownServers& servers,
                          const std::vector<std::size_t>& changed) {
  out += R"({"count":)";
  out += std::to_string(servers.size());
  out += R"(,"at":[)";
  for (std::size_t k = 0; k < changed.size(); ++k) {
    if (k > 0) out += ',';
    out += std::to_string(changed[k]);
  }
  out += R"(],"items":[)";
  for (std::size_t k = 0; k < changed.size(); ++k) {
    if (k > 0) out += ',';
    state::write_server_compact(out, servers, changed[k]);
  }
  out += "]}";
}

}  // namespace

std::string PageEventEncoder::next_line(const state::AppSnapshot& snapshot) {
  const std::uint64_t seq = ++seq_;
  std::optional<std::vector<std::size_t>> changed;
  if (base_) changed = state::changed_servers(*base_, snapshot.servers, update_limit(snapshot.servers.size()));
  base_ = snapshot.servers;
  std::string line;
  if (!changed) {
    line = R"({"event":"snapshot","seq":)";
    line += std::to_string(seq);
    line += R"(,"payload":)";
    state::serialize_snapshot(snapshot, line);
    line += '}';
    return line;
  }
  line = R"({"event":"snapshot_update","seq":)";
  line += std::to_string(seq);
  line += R"(,"base":)";
  line += std::to_string(seq - 1);
  line += R"(,"payload":)";
  state::serialize_snapshot_without_servers(snapshot, line);
  line += R"(,"servers":)";
  write_update_servers(line, snapshot.servers, *changed);
  line += '}';
  return line;
}

void PageEventSink::emit_snapshot(const state::AppSnapshot& snapshot) {
  // Made and handed on under one lock: an update must reach the page after
  // the line it is based on.
  std::lock_guard lock(mutex_);
  write_(encoder_.next_line(snapshot));
}

void PageEventSink::forget_page_base() {
  std::lock_guard lock(mutex_);
  encoder_.forget_base();
}

void answer_request_line(Dispatcher& dispatcher, std::string_view line, LineSink write,
                         const std::function<void(std::string_view command)>& before_dispatch) {
  // The id is read on its own: a caller waits for it, also when the rest of
  // its request cannot be read (nested too deep, cut short after the id).
  // An id itself nested too deep is not echoed: no reader could take the
  // reply.
  std::optional<std::string> id;
  if (std::optional<std::string_view> text = member_text(line, "id")) id = std::string(*text);
  auto request = json::parse(line);
  if (!request && id && !json::parse(*id)) id.reset();
  if (!request || !request->is_object()) {
    const std::string why = request ? std::string(msg::kNotJsonObject) : request.error().message;
    write(reply_line(id, fail(msg::bad_request(why))));
    return;
  }
  const std::string* name = request->get_string("cmd");
  if (name == nullptr) {
    write(reply_line(id, fail(std::string(msg::kCmdNotString))));
    return;
  }
  json::Value args = json::Object{};
  if (json::Value* given = request->as_object().find("args")) args = std::move(*given);

  const std::string command = *name;
  if (before_dispatch) before_dispatch(command);
  dispatcher.dispatch_command(command, std::move(args),
                              [write = std::move(write), id = std::move(id)](CommandReply reply) {
                                write(reply_line(id, reply));
                              });
}

}  // namespace tovra::shell
