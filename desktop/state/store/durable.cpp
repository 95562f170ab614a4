#include "desktop/state/store/durable.h"

#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/state/records/messages.h"
#include "platform/platform.h"

namespace tovra::state {

namespace fs = std::filesystem;

namespace {
constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;

std::string error_code_text(const std::error_code& ec) {
  return platform::os_error_text(ec.value());
}
}  // namespace

Result<std::string> new_uuid_v4() {
  std::uint8_t bytes[16];
  TOVRA_TRY(platform::random_bytes(bytes));
  return text::format_uuid_v4(bytes);
}

fs::path pending_path_for(const fs::path& target, std::string_view uuid) {
  const fs::path file_name = target.filename();
  const Result<std::string> as_text = text::path_text(file_name);
  const std::string name =
      (file_name.empty() || !as_text || !text::is_valid_utf8(*as_text)) ? std::string("tovra-data") : *as_text;
  return target.parent_path() / text::utf8_path("." + name + "." + std::string(uuid) + ".pending");
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, platform::FileAccess access) {
  TOVRA_ASSIGN(PendingFile pending, PendingFile::write(path, bytes, access));
  return pending.put_in_place();
}

Result<std::string> read_state_file(const fs::path& path) {
  Result<std::string> read = platform::read_file(path, platform::LinkAtEnd::Refuse);
  if (!read) {
    if (auto link = platform::is_link_or_reparse_point(path); link && *link) {
      return fail(std::string(msg::kStateFileIsLink));
    }
  }
  return read;
}

Result<PendingFile> PendingFile::write(const fs::path& target, std::string_view bytes, platform::FileAccess access) {
  if (!target.has_filename() || target == target.root_path()) return fail(std::string(msg::kNoParentDirectory));
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(error_code_text(ec));
  Result<platform::OpenFolder> folder = platform::OpenFolder::open(parent);
  if (!folder) {
    if (auto link = platform::is_link_or_reparse_point(parent); link && *link) {
      return fail(msg::folder_is_link(text::shown_path(parent)));
    }
    return fail(std::move(folder).error());
  }
  TOVRA_ASSIGN(std::string uuid, new_uuid_v4());
  TOVRA_ASSIGN(std::string target_name, text::path_text(target.filename()));
  TOVRA_ASSIGN(std::string temp_name, text::path_text(pending_path_for(target, uuid).filename()));
  TOVRA_TRY(folder->create_file(temp_name, bytes, access));
  return PendingFile(std::move(*folder), std::move(target_name), std::move(temp_name));
}

Status PendingFile::put_in_place() {
  if (Status moved = folder_.rename(temp_, target_); !moved) {
    return fail(std::string(msg::kReplaceFailedPrefix) + moved.error().message);
  }
  temp_.clear();
  return ok();
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())) {}

PendingFile::~PendingFile() {
  if (!temp_.empty()) folder_.remove(temp_);
}

Status check_plain_folder(const fs::path& folder) {
  TOVRA_ASSIGN(const bool link, platform::is_link_or_reparse_point(folder));
  if (link) {
    return fail(msg::folder_is_link(text::shown_path(folder)));
  }
  return ok();
}

Status write_export_file(const fs::path& path, std::string_view bytes) {
  TOVRA_TRY(check_plain_folder(path.parent_path()));
  return write_file_atomically(path, bytes, platform::FileAccess::OwnerOnly);
}

namespace {

enum class HwidFile { Usable, Short, Link, ControlCharacters };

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

bool is_pending_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".pending";
  // "." + target name + "." + 36-character UUID + ".pending"
  if (name.size() < 1 + 1 + 1 + 36 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  return rest[rest.size() - 37] == '.' && text::has_uuid_shape(rest.substr(rest.size() - 36));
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

std::size_t remove_pending_leftovers(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const Result<std::string> name = text::path_text(it->path().filename());
    if (!name || !is_pending_name(*name)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

Result<std::string> load_or_create_hwid(const fs::path& path) {
  // A link or a multi-line text is never the identifier: it would go out in
  // request headers and exports as it stands.
  if (std::string id; inspect_hwid(path, &id) == HwidFile::Usable) return id;
  TOVRA_ASSIGN(std::string id, new_uuid_v4());
  TOVRA_TRY(write_file_atomically(path, id));
  return id;
}

std::uint64_t unix_ms_from_filetime(std::int64_t filetime) {
  if (filetime < kUnixEpochFiletime) return 0;
  const auto since = static_cast<std::uint64_t>(filetime - kUnixEpochFiletime);
  return since / 10000000 * 1000 + (since % 10000000) / 10000;
}

std::uint64_t now_unix_ms() { return unix_ms_from_filetime(platform::precise_system_time_filetime()); }

}  // namespace tovra::state
