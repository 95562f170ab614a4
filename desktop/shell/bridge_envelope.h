#pragma once
// The bridge envelope: one JSON object per line in each direction. A request
// is {"cmd": NAME, "args": {...}, "id": ANY} ("args" and "id" may be left
// out); its one reply is {"id": ANY, "ok": VALUE} or {"id": ANY, "err": TEXT},
// with "id" only when the request had one, echoed as the exact JSON text it
// was sent as. A pushed event is {"event": NAME, "payload": VALUE}. A line
// that is not such a request gets an "err" reply beginning "bad request: ".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/dispatcher.h"
#include "desktop/state/snapshot.h"
#include "desktop/state/snapshot_sink.h"

namespace tovra::shell {

// Receives one whole line, without its line end; from any thread.
using LineSink = std::function<void(std::string line)>;

// The reply line; `id_json` is the request's "id" member as it was received.
std::string reply_line(std::optional<std::string_view> id_json, const CommandReply& reply);

// {"event":"snapshot","payload":SNAPSHOT}, the compact serialised snapshot.
std::string snapshot_event_line(const state::AppSnapshot& snapshot);

// Pushes each snapshot as its event line to a sink that never blocks (an
// EventQueue's push).
class LineSnapshotSink final : public state::SnapshotSink {
 public:
  explicit LineSnapshotSink(LineSink write) : write_(std::move(write)) {}
  void emit_snapshot(const state::AppSnapshot& snapshot) override { write_(snapshot_event_line(snapshot)); }

 private:
  LineSink write_;
};

// Decodes one request line and dispatches it; `write` gets its one reply
// line (later, from a pool worker, for an asynchronous command).
void answer_request_line(Dispatcher& dispatcher, std::string_view line, LineSink write);

}  // namespace tovra::shell
