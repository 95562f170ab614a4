/*
 * Reads state files without following links, writes user exports, keeps the device identifier and
 * turns system time into Unix milliseconds. The identifier code builds on the state file reader:
 * it sorts the file's content into usable or one of several unusable kinds, and anything unusable
 * leads to a new identifier being written.
 */
#include "desktop/state/store/durable.h"

#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/state/records/messages.h"
#include "platform/messages.h"
#include "platform/pending_file.h"
#include "platform/platform.h"

namespace tovra::state {

namespace fs = std::filesystem;

namespace {
// The Unix epoch, 1 January 1970, counted in 100 ns units from 1601.
constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;
}  // namespace

Result<std::string> read_state_file(const fs::path& path) {
  Result<std::string> read = platform::read_file(path, platform::LinkAtEnd::Refuse);
  if (!read) {
    // The link test runs only after a failed read, to give a link its own error text; if the test
    // itself fails, the read's error is returned.
    if (auto link = platform::is_link_or_reparse_point(path); link && *link) {
      return fail(std::string(msg::kStateFileIsLink));
    }
  }
  return read;
}

Status check_plain_folder(const fs::path& folder) {
  const Result<bool> link = platform::is_link_or_reparse_point(folder);
  if (!link) return fail(msg::folder_not_checked(text::shown_path(folder), link.error().message));
  if (*link) {
    return fail(platform::msg::folder_is_link(text::shown_path(folder)));
  }
  return ok();
}

Status write_export_file(const fs::path& path, std::string_view bytes) {
  TOVRA_TRY(check_plain_folder(path.parent_path()));
  return platform::write_file_atomically(path, bytes, platform::FileAccess::OwnerOnly);
}

namespace {

enum class HwidFile { Usable, Short, Link, ControlCharacters };

// Short also stands for a missing, unreadable or non-UTF-8 file. The length is counted in bytes
// after trimming, so 15 is too short and 16 passes. `identifier` may be null when only the verdict
// is wanted, and is set only for Usable.
HwidFile inspect_hwid(const fs::path& path, std::string* identifier) {
  auto content = read_state_file(path);
  if (!content && content.error().message == msg::kStateFileIsLink) return HwidFile::Link;
  if (!content || !text::is_valid_utf8(*content)) return HwidFile::Short;
  const std::string_view trimmed = text::trim(*content);
  if (trimmed.size() <= 15) return HwidFile::Short;
  if (text::has_control_characters(trimmed)) return HwidFile::ControlCharacters;
  if (identifier) *identifier = std::string(trimmed);
  return HwidFile::Usable;
}

}  // namespace

std::optional<std::string> unusable_hwid_reason(const fs::path& path) {
  switch (inspect_hwid(path, nullptr)) {
    case HwidFile::Link: return std::string(msg::kStateFileIsLink);
    case HwidFile::ControlCharacters: return std::string("it holds line breaks or control characters");
    case HwidFile::Usable:
    case HwidFile::Short: break;
  }
  return std::nullopt;
}

Result<std::string> load_or_create_hwid(const fs::path& path) {
  // A link or a multi-line text is never the identifier: it would go out in
  // request headers and exports as it stands.
  if (std::string id; inspect_hwid(path, &id) == HwidFile::Usable) return id;
  TOVRA_ASSIGN(std::string id, platform::new_uuid_v4());
  // The new identifier is returned only once it is stored; a failed write is an error, so no
  // caller gets an identifier that would differ next time.
  TOVRA_TRY(platform::write_file_atomically(path, id));
  return id;
}

std::uint64_t unix_ms_from_filetime(std::int64_t filetime) {
  if (filetime < kUnixEpochFiletime) return 0;
  const auto since = static_cast<std::uint64_t>(filetime - kUnixEpochFiletime);
  // Whole seconds and the remainder are converted separately, and parts below a millisecond are
  // dropped. 15000000 units after the epoch give 1 * 1000 + 5000000 / 10000 = 1500 ms.
  return since / 10000000 * 1000 + (since % 10000000) / 10000;
}

std::uint64_t now_unix_ms() { return unix_ms_from_filetime(platform::precise_system_time_filetime()); }

}  // namespace tovra::state
