#include "desktop/state/store/state_transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>

#include "common/json/object_writer.h"
#include "common/json/record_source.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/state/records/messages.h"
#include "desktop/state/store/durable.h"
#include "platform/open_folder.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKindNames[] = {"settings", "servers", "subscription", "hwid"};

// "previous_base64" stands in for "previous" when the former content is not
// UTF-8 (a JSON string cannot hold it); journals without it read as before.
// "kept_as" names the former file's second name instead; the array form
// never carries it.
constexpr std::string_view kEntryKeys[] = {"kind", "previous", "previous_base64", "kept_as"};
constexpr json::RecordSpec kEntrySpec{"struct RuntimeFileJournalEntry", kEntryKeys, 4, 0b01, 1, 3};
constexpr std::string_view kKeptSuffix = ".previous";
constexpr std::string_view kJournalKeys[] = {"version", "previous"};
constexpr json::RecordSpec kJournalSpec{"struct RuntimeTransactionJournal", kJournalKeys, 2, 0b11, 2};

template <class Src>
Result<StateFileKind> read_kind(Src& src) {
  TOVRA_ASSIGN(std::string name, src.string());
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return static_cast<StateFileKind>(i);
  }
  return fail(src.error("unknown variant `" + name +
                        "`, expected one of `settings`, `servers`, `subscription`, `hwid`"));
}

template <class Src>
Result<RuntimeFileJournalEntry> read_entry(Src& src) {
  RuntimeFileJournalEntry e;
  auto read_field = [&](std::size_t i) -> Status {
    if (i == 0) {
      TOVRA_ASSIGN(e.kind, read_kind(src));
    } else if (i == 1) {
      TOVRA_ASSIGN(auto previous, json::read_optional_string(src));
      if (previous) e.previous = std::move(previous);
    } else if (i == 3) {
      TOVRA_ASSIGN(e.kept_as, src.string());
    } else {
      TOVRA_ASSIGN(auto encoded, json::read_optional_string(src));
      if (!encoded) return ok();
      auto bytes = text::base64_decode(*encoded);
      if (!bytes) return fail(src.error("invalid base64 in previous_base64"));
      e.previous = std::move(*bytes);
    }
    return ok();
  };
  TOVRA_TRY(json::read_record(src, kEntrySpec, read_field));
  return e;
}

template <class Src>
Result<RuntimeTransactionJournal> read_journal(Src& src) {
  RuntimeTransactionJournal j;
  auto read_field = [&](std::size_t i) -> Status {
    if (i == 0) {
      TOVRA_ASSIGN(auto v, src.unsigned_int(UINT32_MAX, "u32"));
      j.version = static_cast<std::uint32_t>(v);
      return ok();
    }
    j.previous.clear();
    TOVRA_TRY(src.begin_list("a sequence"));
    while (true) {
      TOVRA_ASSIGN(bool more, src.next_item());
      if (!more) break;
      TOVRA_ASSIGN(RuntimeFileJournalEntry e, read_entry(src));
      j.previous.push_back(std::move(e));
    }
    return ok();
  };
  TOVRA_TRY(json::read_record(src, kJournalSpec, read_field));
  return j;
}

const fs::path& path_of(const AppPaths& paths, StateFileKind kind) {
  switch (kind) {
    case StateFileKind::Settings: return paths.settings_file;
    case StateFileKind::Servers: return paths.servers_file;
    case StateFileKind::Subscription: return paths.subscription_file;
    case StateFileKind::Hwid: break;
  }
  return paths.hwid_file;
}

fs::path folder_of(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

std::string file_name_text(const fs::path& file) { return text::path_text(file.filename()).value_or(std::string()); }

// Whether `name` is a second name of the file named `target_name`:
// "." + target_name + "." + UUID + ".previous".
bool is_kept_name(std::string_view target_name, std::string_view name) {
  const std::size_t uuid_at = 1 + target_name.size() + 1;
  return !target_name.empty() && name.size() == uuid_at + 36 + kKeptSuffix.size() && name.front() == '.' &&
         name.substr(1, target_name.size()) == target_name && name[uuid_at - 1] == '.' &&
         text::has_uuid_shape(name.substr(uuid_at, 36)) && name.ends_with(kKeptSuffix);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(p, ec));
  // When the file system cannot tell, assume the file is there so that the
  // following read reports the real problem.
  return ec ? ec != std::errc::no_such_file_or_directory : exists;
}

Status remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  return ok();
}

bool is_link(const fs::path& p) {
  const Result<bool> link = platform::is_link_or_reparse_point(p);
  return link && *link;
}

// The former content of a state file: absent when it does not exist. A link
// in its place is never read (it would copy what it points at into the
// journal and, by a rollback, into the data folder): it holds nothing of
// this program's, and a rollback removes what the write put at its name.
Result<std::optional<std::string>> capture(const fs::path& p) {
  if (!file_exists(p)) return std::optional<std::string>();
  auto content = read_state_file(p);
  if (!content) {
    if (!file_exists(p) || content.error().message == msg::kStateFileIsLink) return std::optional<std::string>();
    return fail(msg::capture_failed(content.error().message));
  }
  // Any bytes: the journal holds a text that is not UTF-8 in base64.
  return std::optional<std::string>(std::move(*content));
}

// Whether `path` still holds the bytes last written from `record`. Anything
// else (another record, a file changed or gone, a read that fails) means it
// is written; a failing read is then reported by the capture.
template <class Record>
bool still_written(const fs::path& path, const WrittenStateFile<Record>& last, const Record& record) {
  if (!last.record || !(*last.record == record)) return false;
  auto content = read_state_file(path);
  return content && platform::sha256(*content) == last.sha256;
}

// A journal's second name is only ever one of this program's for the
// entry's own file, and an entry keeps its former file one way: a journal
// that says otherwise is not followed.
bool keeps_its_own_file(const AppPaths& paths, const RuntimeFileJournalEntry& e) {
  if (e.kept_as.empty()) return true;
  return !e.previous && is_kept_name(file_name_text(path_of(paths, e.kind)), e.kept_as);
}

// Puts the former file kept under `kept` back at `target`. With that name
// gone the file is back already: the second name is made before the
// journal, and only a replay takes it away.
Status put_back_kept(const fs::path& target, const std::string& kept) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder_of(target) / text::utf8_path(kept), ec);
  if (status.type() == fs::file_type::not_found) return ok();
  if (ec) return fail(platform::os_error_text(ec.value()));
  if (status.type() != fs::file_type::regular) return fail(std::string(msg::kJournalCorrupt));
  TOVRA_ASSIGN(platform::OpenFolder folder, platform::OpenFolder::open(folder_of(target)));
  return folder.rename(kept, file_name_text(target));
}

// Second names that no journal names: a transaction stopped before its
// journal was written or after it was deleted left them.
void remove_kept_leftovers(const AppPaths& paths) {
  std::vector<fs::path> folders;
  std::vector<std::string> names;
  for (const StateFileKind kind :
       {StateFileKind::Settings, StateFileKind::Servers, StateFileKind::Subscription, StateFileKind::Hwid}) {
    const fs::path& file = path_of(paths, kind);
    names.push_back(file_name_text(file));
    if (std::find(folders.begin(), folders.end(), folder_of(file)) == folders.end()) folders.push_back(folder_of(file));
  }
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = file_name_text(it->path());
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return is_kept_name(n, name); })) continue;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) continue;
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

Status run_hook(const TovraAppState& state, JournalStep step, std::size_t index) {
  if (!state.journal_step_hook) return ok();
  return state.journal_step_hook(step, index);
}

// "settings-damaged-20261215-201503.json" beside "settings.json", in UTC;
// a number is added when that name is taken.
fs::path damaged_copy_path(const fs::path& file) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  const std::string base = file.stem().string() + "-damaged-" + stamp;
  const std::string ext = file.extension().string();
  fs::path candidate = file.parent_path() / (base + ext);
  for (int n = 2; file_exists(candidate) && n < 1000; ++n)
    candidate = file.parent_path() / (base + "-" + std::to_string(n) + ext);
  return candidate;
}

}  // namespace

Result<RuntimeTransactionJournal> parse_transaction_journal(std::string_view text) {
  return json::read_text(text, [](json::TextSource& src) { return read_journal(src); });
}

std::string serialize_transaction_journal(const RuntimeTransactionJournal& journal) {
  std::string out;
  // The former contents are most of it, with some room for their escapes.
  std::size_t room = 256;
  for (const RuntimeFileJournalEntry& e : journal.previous) room += e.previous ? e.previous->size() * 9 / 8 + 64 : 64;
  out.reserve(room);
  json::ObjectWriter w(out, 0);
  w.number("version", journal.version);
  json::write_array(w.key("previous"), journal.previous, w.child_level(),
                    [](std::string& o, const RuntimeFileJournalEntry& e, int level) {
                      json::ObjectWriter ew(o, level);
                      ew.string("kind", kKindNames[static_cast<std::size_t>(e.kind)]);
                      if (!e.kept_as.empty()) {
                        ew.string("kept_as", e.kept_as);
                      } else if (e.previous && !text::is_valid_utf8(*e.previous)) {
                        ew.string("previous_base64", text::base64_encode(*e.previous));
                      } else {
                        ew.optional_string("previous", e.previous);
                      }
                      ew.finish();
                    });
  w.finish();
  return out;
}

Result<bool> recover_state_transaction(TovraAppState& state) {
  const AppPaths& paths = state.paths;
  if (!file_exists(paths.transaction_journal_file)) {
    remove_kept_leftovers(paths);
    return false;
  }
  auto content = read_state_file(paths.transaction_journal_file);
  if (!content || !text::is_valid_utf8(*content)) return fail(std::string(msg::kJournalCorrupt));
  auto journal = parse_transaction_journal(*content);
  if (!journal) return fail(std::string(msg::kJournalCorrupt));
  if ((journal->version != 1 && journal->version != 2) || journal->previous.empty()) {
    return fail(std::string(msg::kJournalUnsupported));
  }
  for (const RuntimeFileJournalEntry& e : journal->previous) {
    if (!keeps_its_own_file(paths, e)) return fail(std::string(msg::kJournalCorrupt));
  }
  for (const RuntimeFileJournalEntry& e : journal->previous) {
    const fs::path& target = path_of(paths, e.kind);
    if (!e.kept_as.empty()) {
      TOVRA_TRY(put_back_kept(target, e.kept_as));
    } else if (e.previous) {
      TOVRA_TRY(platform::write_file_atomically(target, *e.previous));
    } else if (file_exists(target)) {
      TOVRA_TRY(remove_file(target));
    }
  }
  TOVRA_TRY(remove_file(paths.transaction_journal_file));
  remove_kept_leftovers(paths);
  return true;
}

Status persist_state_transaction(TovraAppState& state, const std::optional<std::string>& hwid,
                                 UserReplacement replaced) {
  auto done = run_state_transaction(state, hwid, replaced);
  if (!done) return fail(std::move(done).error().error);
  return ok();
}

namespace {

// What one transaction writes, copied out of the data record at its start.
struct Copies {
  TovraSettings settings;
  ServerList servers;
  SubscriptionMeta subscription;
  OverwriteBlocks blocked;
  WrittenStateFiles written;
};

// One file the transaction writes, and its new content once made.
struct Target {
  StateFileKind kind;
  std::string content;
};

Copies take_copies(TovraAppState& state, UserReplacement replaced) {
  return state.data.with([&](AppStateData& d) {
    // While servers.json is kept as it stood (unreadable at start-up), the
    // server the stored selection names is in that file, not in the empty
    // list in memory: no selection there leaves the stored one as it is.
    if (d.selected_server_id || !d.overwrite_blocked.servers || replaced.servers) {
      d.settings.selected_server_id = d.selected_server_id.value_or("");
    }
    return Copies{d.settings, d.servers, d.subscription, d.overwrite_blocked, d.written_files};
  });
}

bool is_blocked(StateFileKind kind, const OverwriteBlocks& blocked) {
  return (kind == StateFileKind::Settings && blocked.settings) || (kind == StateFileKind::Servers && blocked.servers) ||
         (kind == StateFileKind::Subscription && blocked.subscription);
}

// A file is written unless its overwrite is blocked and the user did not
// replace its record, or its record is the one it was last written from
// with those bytes still on disk (then it is neither journalled nor
// written). The device identifier's content is known already.
std::vector<Target> files_to_write(const AppPaths& paths, const Copies& copies, const std::optional<std::string>& hwid,
                                   UserReplacement replaced) {
  std::vector<Target> targets;
  if ((!copies.blocked.settings || replaced.settings) &&
      !still_written(paths.settings_file, copies.written.settings, copies.settings)) {
    targets.push_back({StateFileKind::Settings, {}});
  }
  if ((!copies.blocked.servers || replaced.servers) &&
      !still_written(paths.servers_file, copies.written.servers, copies.servers)) {
    targets.push_back({StateFileKind::Servers, {}});
  }
  if ((!copies.blocked.subscription || replaced.subscription) &&
      !still_written(paths.subscription_file, copies.written.subscription, copies.subscription)) {
    targets.push_back({StateFileKind::Subscription, {}});
  }
  if (hwid && !still_written(paths.hwid_file, copies.written.hwid, *hwid)) {
    targets.push_back({StateFileKind::Hwid, *hwid});
  }
  return targets;
}

// A file left alone already holds its record, so a replacement lifts its
// block all the same.
void lift_replaced_blocks(AppStateData& d, UserReplacement replaced) {
  if (replaced.settings) d.overwrite_blocked.settings = false;
  if (replaced.servers) d.overwrite_blocked.servers = false;
  if (replaced.subscription) d.overwrite_blocked.subscription = false;
}

// A file unreadable at start-up that the user now replaces is kept beside
// it first, so that its content can still be repaired by hand. The text
// tells the user where, one line per copy; empty when nothing was kept.
Result<std::string> keep_damaged_files(const AppPaths& paths, const std::vector<Target>& targets,
                                       const OverwriteBlocks& blocked) {
  std::string kept_notice;
  for (const Target& t : targets) {
    const fs::path& file = path_of(paths, t.kind);
    // A link is not followed to keep what it points at: that stays where
    // it is, and the replacement takes only the link's place.
    if (!is_blocked(t.kind, blocked) || !file_exists(file) || is_link(file)) continue;
    auto bytes = read_state_file(file);
    const fs::path copy = damaged_copy_path(file);
    Status kept = bytes ? platform::write_file_atomically(copy, *bytes) : Status(fail(bytes.error()));
    if (!kept) return fail(msg::damaged_copy_failed(file.filename().string(), kept.error().message));
    if (!kept_notice.empty()) kept_notice += '\n';
    kept_notice += msg::damaged_copy_kept(file.filename().string(), text::shown_path(copy));
  }
  return kept_notice;
}

// The former contents first, in the order of `targets`: the new server list
// takes the protected values it shares with the old one from there, and
// the journal holds them where no second name can be made.
using FormerContents = std::vector<std::optional<std::string>>;
Result<FormerContents> capture_previous(const AppPaths& paths, const std::vector<Target>& targets) {
  FormerContents former;
  for (const Target& t : targets) {
    TOVRA_ASSIGN(auto previous, capture(path_of(paths, t.kind)));
    former.push_back(std::move(previous));
  }
  return former;
}

// The second names a transaction gives its former files. Until the journal
// naming them is written they are the transaction's to remove; from then on
// the journal's replay puts them back, and they go once it is deleted.
class KeptFiles {
 public:
  KeptFiles() = default;
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles() {
    if (!journalled_) remove();
  }
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  void journalled() { journalled_ = true; }
  void remove() {
    for (const fs::path& p : paths_) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    paths_.clear();
  }

 private:
  std::vector<fs::path> paths_;
  bool journalled_ = false;
};

// Gives `file` a new second name beside it; the name. Only in the
// journal's own folder: the flush that puts the journal in place there
// puts the name on disk with it.
Result<std::string> keep_former_file(const fs::path& file, const fs::path& journal) {
  if (folder_of(file) != folder_of(journal)) return fail("not in the journal's folder");
  TOVRA_ASSIGN(std::string uuid, platform::new_uuid_v4());
  const std::string file_name = file_name_text(file);
  std::string name = "." + file_name + "." + uuid + std::string(kKeptSuffix);
  TOVRA_ASSIGN(platform::OpenFolder folder, platform::OpenFolder::open(folder_of(file)));
  TOVRA_TRY(folder.link(file_name, name));
  return name;
}

// The journal of `targets`: each former file kept under a second name, so
// that the journal stays small however large the file; its content in the
// journal where no second name can be made (a file system without hard
// links, a file outside the journal's folder). A file that did not exist,
// or was a link, is recorded absent.
RuntimeTransactionJournal journal_of(const AppPaths& paths, const std::vector<Target>& targets,
                                     const FormerContents& former, KeptFiles& kept) {
  RuntimeTransactionJournal journal;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    RuntimeFileJournalEntry e{targets[i].kind, std::nullopt, {}};
    if (former[i]) {
      const fs::path& file = path_of(paths, targets[i].kind);
      if (Result<std::string> name = keep_former_file(file, paths.transaction_journal_file)) {
        kept.add(folder_of(file) / text::utf8_path(*name));
        e.kept_as = std::move(*name);
        journal.version = 2;
      } else {
        e.previous = former[i];
      }
    }
    journal.previous.push_back(std::move(e));
  }
  return journal;
}

// servers.json reuses the sealed values of its last write where the server
// list still has them.
Result<std::string> servers_content(const Copies& copies, const std::string* previous_servers,
                                    SealedRawLayout* layout) {
  const WrittenStateFiles& last = copies.written;
  if (!previous_servers || !last.servers_layout || !last.servers.record) {
    return serialize_servers(copies.servers, nullptr, layout);
  }
  const SealedRawSource reuse{*previous_servers, last.servers.record->items(), *last.servers_layout};
  return serialize_servers(copies.servers, &reuse, layout);
}

// Fills every target's new content. servers.json, the large one, is made on
// a second thread while the others are.
Status make_contents(std::vector<Target>& targets, const Copies& copies, const FormerContents& former,
                     SealedRawLayout* servers_layout) {
  const std::string* previous_servers = nullptr;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].kind == StateFileKind::Servers && former[i]) previous_servers = &*former[i];
  }
  const bool writes_servers =
      std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.kind == StateFileKind::Servers; });
  std::future<Result<std::string>> servers_text;
  if (writes_servers) {
    servers_text =
        std::async(std::launch::async, [&] { return servers_content(copies, previous_servers, servers_layout); });
  }
  Status serialized = ok();
  for (Target& t : targets) {
    Result<std::string> text = t.content;
    if (t.kind == StateFileKind::Settings) text = serialize_settings(copies.settings);
    if (t.kind == StateFileKind::Servers) text = servers_text.get();
    if (t.kind == StateFileKind::Subscription) text = serialize_subscription_meta(copies.subscription);
    if (text) {
      t.content = std::move(*text);
    } else if (serialized) {
      serialized = fail(std::move(text).error());
    }
  }
  return serialized;
}

// The journal, then each file put in place, then the journal removed and
// the second names of the former files with it; a failure on the way rolls
// back from the journal. Returns the SHA-256 of each target's content,
// hashed on a second thread while the files are written (servers.json can
// be megabytes).
std::expected<std::vector<std::string>, TransactionFailure> write_in_place(TovraAppState& state,
                                                                           const std::vector<Target>& targets,
                                                                           const FormerContents& former) {
  auto digests = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    out.reserve(targets.size());
    for (const Target& t : targets) out.push_back(platform::sha256(t.content));
    return out;
  });
  // The new contents go to disk beside their files while the journal does,
  // each on a thread of its own, so that the small files' flushes wait
  // beside the large one's; no state file changes before the journal is in
  // place, since only putting a pending file in place does that.
  std::vector<std::future<Result<platform::PendingFile>>> pending;
  pending.reserve(targets.size());
  for (const Target& t : targets) {
    pending.push_back(std::async(std::launch::async, [&state, &t] {
      return platform::PendingFile::write(path_of(state.paths, t.kind), t.content);
    }));
  }
  KeptFiles kept;
  const std::string journal_text = serialize_transaction_journal(journal_of(state.paths, targets, former, kept));
  if (Status journalled = platform::write_file_atomically(state.paths.transaction_journal_file, journal_text); !journalled) {
    return std::unexpected(TransactionFailure(std::move(journalled).error()));
  }
  kept.journalled();

  // Files of one folder are flushed once, by the last move: a cut before
  // it finds the journal, whose replay puts every file back.
  const bool one_folder = std::all_of(targets.begin(), targets.end(), [&](const Target& t) {
    return folder_of(path_of(state.paths, t.kind)) == folder_of(path_of(state.paths, targets.front().kind));
  });
  auto write_all = [&]() -> Status {
    TOVRA_TRY(run_hook(state, JournalStep::JournalWritten, 0));
    std::vector<Result<platform::PendingFile>> files;
    files.reserve(targets.size());
    for (auto& file : pending) files.push_back(file.get());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!files[i]) return fail(std::move(files[i]).error());
      TOVRA_TRY(files[i]->put_in_place(!one_folder || i + 1 == targets.size()));
      TOVRA_TRY(run_hook(state, JournalStep::FileWritten, i));
    }
    TOVRA_TRY(run_hook(state, JournalStep::FilesWritten, targets.size()));
    TOVRA_TRY(remove_file(state.paths.transaction_journal_file));
    kept.remove();
    return ok();
  };
  if (auto written = write_all(); !written) {
    const std::string reason = written.error().message;
    auto rolled_back = recover_state_transaction(state);
    if (rolled_back) {
      return std::unexpected(TransactionFailure(Error(msg::durable_rollback_succeeded(reason))));
    }
    return std::unexpected(
        TransactionFailure(Error(msg::durable_rollback_failed(reason, rolled_back.error().message)), false));
  }
  return digests.get();
}

// The data record learns what each file now holds, so the next transaction
// can leave it alone while its record stays the same.
void record_written(TovraAppState& state, std::vector<Target>& targets, Copies& copies,
                    const std::vector<std::string>& digest, std::shared_ptr<SealedRawLayout> servers_layout,
                    const std::string& kept_notice, UserReplacement replaced) {
  state.data.with([&](AppStateData& d) {
    lift_replaced_blocks(d, replaced);
    if (!kept_notice.empty()) d.last_error = kept_notice;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      switch (targets[i].kind) {
        case StateFileKind::Settings: d.written_files.settings = {std::move(copies.settings), digest[i]}; break;
        case StateFileKind::Servers:
          d.written_files.servers = {copies.servers, digest[i]};
          d.written_files.servers_layout = std::move(servers_layout);
          break;
        case StateFileKind::Subscription:
          d.written_files.subscription = {std::move(copies.subscription), digest[i]};
          break;
        case StateFileKind::Hwid: d.written_files.hwid = {std::move(targets[i].content), digest[i]}; break;
      }
    }
  });
}

}  // namespace

std::expected<void, TransactionFailure> run_state_transaction(TovraAppState& state,
                                                              const std::optional<std::string>& hwid,
                                                              UserReplacement replaced) {
  Copies copies = take_copies(state, replaced);
  if (file_exists(state.paths.transaction_journal_file)) {
    TOVRA_TRY(recover_state_transaction(state));
  }
  std::vector<Target> targets = files_to_write(state.paths, copies, hwid, replaced);
  if (targets.empty()) {
    state.data.with([&](AppStateData& d) { lift_replaced_blocks(d, replaced); });
    return ok();
  }
  TOVRA_ASSIGN(const std::string kept_notice, keep_damaged_files(state.paths, targets, copies.blocked));
  TOVRA_ASSIGN(const FormerContents former, capture_previous(state.paths, targets));
  auto servers_layout = std::make_shared<SealedRawLayout>();
  TOVRA_TRY(make_contents(targets, copies, former, servers_layout.get()));
  auto digests = write_in_place(state, targets, former);
  if (!digests) return std::unexpected(std::move(digests).error());
  record_written(state, targets, copies, *digests, std::move(servers_layout), kept_notice, replaced);
  // With the journal gone the transaction has taken effect: nothing is left
  // to roll back.
  return run_hook(state, JournalStep::JournalDeleted, targets.size());
}

}  // namespace tovra::state
