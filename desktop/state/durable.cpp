#include "desktop/state/durable.h"

#include <system_error>

#include "common/text/path_text.h"
#include "common/text/text.h"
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

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (!path.has_filename() || path == path.root_path()) return fail("persistent file has no parent directory");
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(error_code_text(ec));
  }
  TOVRA_ASSIGN(std::string uuid, new_uuid_v4());
  const fs::path temp = pending_path_for(path, uuid);
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (auto written = platform::write_file_flushed(temp, bytes); !written) {
    cleanup();
    return written;
  }
  if (auto moved = replace_file(temp, path); !moved) {
    cleanup();
    return moved;
  }
  return ok();
}

Status replace_file(const fs::path& from, const fs::path& to) {
  auto moved = platform::replace_file_durable(from, to);
  if (!moved) return fail("failed to atomically replace persistent file: " + moved.error().message);
  return ok();
}

Result<std::string> load_or_create_hwid(const fs::path& path) {
  if (auto content = platform::read_file(path); content && text::is_valid_utf8(*content)) {
    const std::string_view trimmed = text::trim(*content);
    if (trimmed.size() > 15) return std::string(trimmed);
  }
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
