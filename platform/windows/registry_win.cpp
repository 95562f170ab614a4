// RegistryStore over HKEY_CURRENT_USER.

#include <windows.h>

#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/registry_rules.h"
#include "platform/windows/wide.h"

namespace tovra::platform {
namespace {

struct WideNames {
  std::wstring key;
  std::wstring name;
};

// The rules are checked first, so the conversion cannot fail afterwards.
Result<WideNames> wide_names(std::string_view key_path, std::string_view name) {
  TOVRA_TRY(registry_rules::check_key_path(key_path));
  TOVRA_TRY(registry_rules::check_value_name(name));
  auto key = win::to_wide(key_path);
  auto value_name = win::to_wide(name);
  if (!key || !value_name) return fail(std::string(msg::kRegistryNamesNotUtf8));
  return WideNames{std::move(*key), std::move(*value_name)};
}

std::unexpected<Error> fail_read(std::string_view key_path, std::string_view name, LSTATUS status) {
  return fail(msg::registry_read_failed(key_path, name, os_error_text(static_cast<int>(status))));
}

bool is_missing(LSTATUS status) { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

class WindowsRegistry final : public RegistryStore {
 public:
  Result<std::optional<RegistryValue>> read(std::string_view key_path, std::string_view name) override {
    TOVRA_ASSIGN(const WideNames names, wide_names(key_path, name));
    DWORD type = 0;
    DWORD size = 0;
    // RRF_NOEXPAND so that REG_EXPAND_SZ shows as what it is.
    LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, names.key.c_str(), names.name.c_str(),
                                    RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size);
    if (is_missing(status)) return std::nullopt;
    if (status != ERROR_SUCCESS) return fail_read(key_path, name, status);

    if (type == REG_DWORD) {
      DWORD value = 0;
      size = sizeof value;
      status = ::RegGetValueW(HKEY_CURRENT_USER, names.key.c_str(), names.name.c_str(), RRF_RT_REG_DWORD, nullptr,
                              &value, &size);
      if (is_missing(status)) return std::nullopt;
      if (status != ERROR_SUCCESS) return fail_read(key_path, name, status);
      return RegistryValue(static_cast<std::uint32_t>(value));
    }
    if (type == REG_SZ) {
      // The value may change between the calls; grow while it does.
      std::wstring buffer;
      for (int attempt = 0; attempt < 8; ++attempt) {
        // RegGetValueW adds the terminating zero when the data lacks one.
        buffer.assign(size / sizeof(wchar_t) + 2, L'\0');
        size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        status = ::RegGetValueW(HKEY_CURRENT_USER, names.key.c_str(), names.name.c_str(), RRF_RT_REG_SZ, nullptr,
                                buffer.data(), &size);
        if (status != ERROR_MORE_DATA) break;
      }
      if (is_missing(status)) return std::nullopt;
      if (status != ERROR_SUCCESS) return fail_read(key_path, name, status);
      buffer.resize(size / sizeof(wchar_t));
      // REG_SZ ends at its first NUL.
      const auto end = buffer.find(L'\0');
      if (end != std::wstring::npos) buffer.resize(end);
      return RegistryValue(win::to_utf8(buffer));
    }
    return fail(msg::registry_value_type_unknown(key_path, name, type));
  }

  Status write(std::string_view key_path, std::string_view name, const RegistryValue& value) override {
    TOVRA_TRY(registry_rules::check_value(value));
    TOVRA_ASSIGN(const WideNames names, wide_names(key_path, name));
    LSTATUS status = ERROR_SUCCESS;
    if (const auto* number = std::get_if<std::uint32_t>(&value)) {
      const DWORD data = *number;
      status = ::RegSetKeyValueW(HKEY_CURRENT_USER, names.key.c_str(), names.name.c_str(), REG_DWORD, &data,
                                 sizeof data);
    } else {
      const auto wide = win::to_wide(std::get<std::string>(value));
      if (!wide) return fail(std::string(msg::kRegistryStringNotUtf8));
      // REG_SZ data includes its terminating zero.
      status = ::RegSetKeyValueW(HKEY_CURRENT_USER, names.key.c_str(), names.name.c_str(), REG_SZ, wide->c_str(),
                                 static_cast<DWORD>((wide->size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS) return fail(os_error_text(static_cast<int>(status)));
    return ok();
  }

  Status remove(std::string_view key_path, std::string_view name) override {
    TOVRA_ASSIGN(const WideNames names, wide_names(key_path, name));
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, names.key.c_str(), names.name.c_str());
    if (status != ERROR_SUCCESS && !is_missing(status)) return fail(os_error_text(static_cast<int>(status)));
    return ok();
  }
};

}  // namespace

std::unique_ptr<RegistryStore> make_system_registry() { return std::make_unique<WindowsRegistry>(); }

}  // namespace tovra::platform
