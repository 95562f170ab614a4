/*
 * Keeps the connection history as one JSON array in a single file, rewritten whole on every
 * change. An append or clear takes the state's history_lock, and an append then loads the array,
 * adds at the end, trims from the front and saves. Reading and writing of a single entry share one
 * key list, so load and save must agree on it. The load, save and JSON functions take no lock
 * themselves; callers that share the file with other threads must hold it.
 */
#include "desktop/state/store/connection_history.h"

#include <mutex>
#include <utility>

#include "common/json/object_writer.h"
#include "common/json/record_source.h"
#include "common/text/text.h"
#include "desktop/state/store/app_state.h"
#include "desktop/state/store/durable.h"
#include "platform/pending_file.h"

namespace tovra::state {

namespace {

// The cap is applied on append, after the new entry is in the list, so a longer file is still
// loaded whole and shrinks at the next append.
constexpr std::size_t kMaxEntries = 500;

// The position of a key here is the index that read_entry switches on, so reordering or inserting
// a key means renumbering its cases too.
constexpr std::string_view kEntryKeys[] = {"time",         "event",          "server_id", "server_name",
                                           "mode",         "upload_bytes",   "download_bytes", "message"};
constexpr json::RecordSpec kEntrySpec{"struct ConnectionHistoryEntry", kEntryKeys, 8};

Result<ConnectionHistoryEntry> read_entry(json::TextSource& src) {
  ConnectionHistoryEntry e;
  TOVRA_TRY(json::read_record(src, kEntrySpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: { TOVRA_ASSIGN(e.time, src.string()); break; }
      case 1: { TOVRA_ASSIGN(e.event, src.string()); break; }
      case 2: { TOVRA_ASSIGN(e.server_id, json::read_optional_string(src)); break; }
      case 3: { TOVRA_ASSIGN(e.server_name, json::read_optional_string(src)); break; }
      case 4: { TOVRA_ASSIGN(e.mode, src.string()); break; }
      case 5: { TOVRA_ASSIGN(e.upload_bytes, src.unsigned_int(UINT64_MAX, "u64")); break; }
      case 6: { TOVRA_ASSIGN(e.download_bytes, src.unsigned_int(UINT64_MAX, "u64")); break; }
      // Index 7, the message; every other key has its own case above.
      default: { TOVRA_ASSIGN(e.message, src.string()); break; }
    }
    return ok();
  }));
  return e;
}

// One bad entry fails the whole list, so no partial history is ever returned.
Result<std::vector<ConnectionHistoryEntry>> read_entries(json::TextSource& src) {
  std::vector<ConnectionHistoryEntry> entries;
  TOVRA_TRY(src.begin_list("a sequence"));
  while (true) {
    TOVRA_ASSIGN(bool more, src.next_item());
    if (!more) break;
    TOVRA_ASSIGN(ConnectionHistoryEntry e, read_entry(src));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Negative level = compact.
void write_entries(std::string& out, const std::vector<ConnectionHistoryEntry>& entries, int level) {
  json::write_array(out, entries, level, [](std::string& o, const ConnectionHistoryEntry& e, int lvl) {
    json::ObjectWriter w(o, lvl);
    w.string("time", e.time);
    w.string("event", e.event);
    w.optional_string("server_id", e.server_id);
    w.optional_string("server_name", e.server_name);
    w.string("mode", e.mode);
    w.number("upload_bytes", e.upload_bytes);
    w.number("download_bytes", e.download_bytes);
    w.string("message", e.message);
    w.finish();
  });
}

}  // namespace

// An empty optional means the file gave no usable list, while an empty vector means a valid file
// with no entries, such as the one a clear leaves behind.
std::optional<std::vector<ConnectionHistoryEntry>> load_connection_history(const std::filesystem::path& path) {
  auto content = read_state_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  auto entries = json::read_text(*content, [](json::TextSource& s) { return read_entries(s); });
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

Status save_connection_history(const std::filesystem::path& path, const std::vector<ConnectionHistoryEntry>& entries) {
  std::string out;
  write_entries(out, entries, 0);
  return platform::write_file_atomically(path, out);
}

// Appends and clears run on different threads (the connection flows hold the
// operation lock, the commands do not); one lock around every load-and-save
// keeps a clear from being undone by an append that loaded before it.
void append_connection_history(TovraAppState& state, ConnectionHistoryEntry entry) {
  const std::filesystem::path& path = state.paths.history_file;
  // Held until the function returns, so the load, the trim and the save are one step to other
  // holders of the lock.
  const std::lock_guard<sync::RankedMutex> lock(state.history_lock);
  // A damaged history is informational only: it is started afresh.
  std::vector<ConnectionHistoryEntry> entries = load_connection_history(path).value_or(std::vector<ConnectionHistoryEntry>{});
  entries.push_back(std::move(entry));
  // With 500 entries stored, the push makes 501 and the erase drops the first, which is the oldest
  // because entries are added at the end.
  if (entries.size() > kMaxEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  }
  // The connection that made this entry has succeeded whatever happens here.
  (void)save_connection_history(path, entries);
}

Status clear_connection_history(TovraAppState& state) {
  const std::lock_guard<sync::RankedMutex> lock(state.history_lock);
  // Writes an empty array rather than deleting the file.
  return save_connection_history(state.paths.history_file, {});
}

std::string connection_history_json(const std::vector<ConnectionHistoryEntry>& entries) {
  std::string out;
  write_entries(out, entries, -1);
  return out;
}

}  // namespace tovra::state
