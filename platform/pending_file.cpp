#include "platform/pending_file.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/text/path_text.h"
#include "common/text/text.h"
#include "platform/messages.h"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

bool is_pending_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".pending";
  // "." + target name + "." + 36-character UUID + ".pending"
  if (name.size() < 1 + 1 + 1 + 36 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  return rest[rest.size() - 37] == '.' && text::has_uuid_shape(rest.substr(rest.size() - 36));
}

}  // namespace

Result<std::string> new_uuid_v4() {
  std::uint8_t bytes[16];
  TOVRA_TRY(random_bytes(bytes));
  return text::format_uuid_v4(bytes);
}

fs::path pending_path_for(const fs::path& target, std::string_view uuid) {
  const fs::path file_name = target.filename();
  const Result<std::string> as_text = text::path_text(file_name);
  const std::string name =
      (file_name.empty() || !as_text || !text::is_valid_utf8(*as_text)) ? std::string("tovra-data") : *as_text;
  return target.parent_path() / text::utf8_path("." + name + "." + std::string(uuid) + ".pending");
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, FileAccess access) {
  TOVRA_ASSIGN(PendingFile pending, PendingFile::write(path, bytes, access));
  return pending.put_in_place();
}

Result<PendingFile> PendingFile::write(const fs::path& target, std::string_view bytes, FileAccess access) {
  if (!target.has_filename() || target == target.root_path()) return fail(std::string(msg::kNoParentDirectory));
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(msg::folder_not_created(text::shown_path(parent), os_error_text(ec.value())));
  Result<OpenFolder> folder = OpenFolder::open(parent);
  if (!folder) {
    if (auto link = is_link_or_reparse_point(parent); link && *link) {
      return fail(msg::folder_is_link(text::shown_path(parent)));
    }
    return fail(msg::folder_not_opened(text::shown_path(parent), folder.error().message));
  }
  TOVRA_ASSIGN(std::string uuid, new_uuid_v4());
  TOVRA_ASSIGN(std::string target_name, text::path_text(target.filename()));
  TOVRA_ASSIGN(std::string temp_name, text::path_text(pending_path_for(target, uuid).filename()));
  if (Status created = folder->create_file(temp_name, bytes, access); !created) {
    return fail(msg::file_not_written(text::shown_path(target), created.error().message));
  }
  return PendingFile(std::move(*folder), std::move(target_name), std::move(temp_name));
}

Status PendingFile::put_in_place(bool flush_folder) {
  if (Status moved = folder_.rename(temp_, target_, flush_folder); !moved) {
    return fail(msg::replace_failed(moved.error().message));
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

}  // namespace tovra::platform
