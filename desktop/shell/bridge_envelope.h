#pragma once
// The bridge envelope: one JSON object per line in each direction. A request
// is {"cmd": NAME, "args": {...}, "id": ANY} ("args" and "id" may be left
// out); its one reply is {"id": ANY, "ok": VALUE} or {"id": ANY, "err": TEXT},
// with "id" only when the request had one, echoed as the exact JSON text it
// was sent as. A pushed event is {"event": NAME, "payload": VALUE}, and the
// window's snapshot events carry their numbers beside (PageEventEncoder). A
// line that is not such a request gets an "err" reply beginning
// "bad request: ", with the "id" whenever one can be read from it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/dispatcher.h"
#include "desktop/state/ports/snapshot_sink.h"
#include "desktop/state/store/snapshot.h"

namespace tovra::shell {

// Receives one whole line, without its line end; from any thread.
using LineSink = std::function<void(std::string line)>;

// The reply line; `id_json` is the request's "id" member as it was received.
std::string reply_line(std::optional<std::string_view> id_json, const CommandReply& reply);

// {"event":"snapshot","payload":SNAPSHOT}, the compact serialised snapshot.
std::string snapshot_event_line(const state::AppSnapshot& snapshot);

// The lines that carry pushed snapshots to the window's page, numbered by
// "seq". A whole one is {"event":"snapshot","seq":N,"payload":SNAPSHOT}.
// When few servers changed since the line before, an update instead:
// {"event":"snapshot_update","seq":N,"base":N-1,"payload":SNAPSHOT without
// "servers","servers":{"count":COUNT,"at":[INDEX,...],"items":[SERVER,...]}}:
// the list of line `base` cut or grown to COUNT, with the server at each
// INDEX replaced by the item beside it. A page that does not hold line
// `base` asks for a whole snapshot; after forget_base (the page loaded, or
// asked for one) the next line is whole. Not thread-safe: the caller keeps
// one order between making lines and handing them on.
class PageEventEncoder {
 public:
  std::string next_line(const state::AppSnapshot& snapshot);
  void forget_base() { base_.reset(); }

 private:
  std::uint64_t seq_ = 0;
  // The servers of the last line made, while the page can hold them.
  std::optional<state::ShownServers> base_;
};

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
// `before_dispatch`, when given, is told each request's command name first.
void answer_request_line(Dispatcher& dispatcher, std::string_view line, LineSink write,
                         const std::function<void(std::string_view command)>& before_dispatch = {});

// The command by which a page asks for the whole snapshot (at its start,
// and when it cannot apply an update).
inline constexpr std::string_view kWholeSnapshotCommand = "get_snapshot";

// Page event lines for a window: each snapshot as PageEventEncoder makes
// it, handed to `write` (which never blocks) in the order they were made.
// From any thread.
class PageEventSink final : public state::SnapshotSink {
 public:
  explicit PageEventSink(LineSink write) : write_(std::move(write)) {}
  void emit_snapshot(const state::AppSnapshot& snapshot) override;
  // The page holds no line the sink knows of: it (re)loaded, or asked for a
  // whole snapshot.
  void forget_page_base();
  // Told each request the page sends, before it is dispatched: a request
  // for the whole snapshot means the page starts afresh.
  void saw_request(std::string_view command) {
    if (command == kWholeSnapshotCommand) forget_page_base();
  }

 private:
  LineSink write_;
  std::mutex mutex_;
  PageEventEncoder encoder_;
};

}  // namespace tovra::shell
