#pragma once
// The system proxy in memory: the values, a log of the calls in order,
// and failures injected per value or for the announcement.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/system_proxy.h"

namespace tovra::test {

class FakeSystemProxy : public platform::SystemProxy {
 public:
  using Setting = platform::ProxySetting;

  void set(Setting setting, platform::ProxyValue value) {
    std::lock_guard lk(m_);
    values_[setting] = std::move(value);
  }
  std::optional<platform::ProxyValue> value(Setting setting) const {
    std::lock_guard lk(m_);
    auto it = values_.find(setting);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Every later write or removal of `setting` fails with "<name> is locked".
  void fail_changes_of(Setting setting) {
    std::lock_guard lk(m_);
    failing_.insert(setting);
  }
  void fail_announcement(std::string error) {
    std::lock_guard lk(m_);
    announce_error_ = std::move(error);
  }
  // Changes and the announcement work again.
  void stop_failing() {
    std::lock_guard lk(m_);
    failing_.clear();
    announce_error_.reset();
  }
  // "write ProxyServer", "remove ProxyEnable", "announce", ... in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

  // Every later read of `setting` fails with "<name> is unreadable".
  void fail_reads_of(Setting setting) {
    std::lock_guard lk(m_);
    unreadable_.insert(setting);
  }
  // Desktop settings beside the values, saved and restored whole.
  void set_desktop_settings(std::optional<std::string> saved) {
    std::lock_guard lk(m_);
    desktop_ = std::move(saved);
  }
  std::optional<std::string> desktop_settings() const {
    std::lock_guard lk(m_);
    return desktop_;
  }

  Result<std::optional<platform::ProxyValue>> read(Setting setting) override {
    {
      std::lock_guard lk(m_);
      if (unreadable_.contains(setting)) return fail(std::string(platform::proxy_setting_name(setting)) + " is unreadable");
    }
    return value(setting);
  }
  Result<std::optional<std::string>> save_desktop_settings() override { return desktop_settings(); }
  Status restore_desktop_settings(std::string_view saved) override {
    std::lock_guard lk(m_);
    calls_.push_back("restore desktop settings");
    desktop_ = std::string(saved);
    return ok();
  }
  Status write(Setting setting, const platform::ProxyValue& v) override {
    std::lock_guard lk(m_);
    calls_.push_back("write " + std::string(platform::proxy_setting_name(setting)));
    if (failing_.contains(setting)) return locked(setting);
    values_[setting] = v;
    return ok();
  }
  Status remove(Setting setting) override {
    std::lock_guard lk(m_);
    calls_.push_back("remove " + std::string(platform::proxy_setting_name(setting)));
    if (failing_.contains(setting)) return locked(setting);
    values_.erase(setting);
    return ok();
  }
  Status announce_change() override {
    std::lock_guard lk(m_);
    calls_.push_back("announce");
    if (announce_error_) return fail(*announce_error_);
    return ok();
  }

 private:
  static Status locked(Setting setting) { return fail(std::string(platform::proxy_setting_name(setting)) + " is locked"); }

  mutable std::mutex m_;
  std::map<Setting, platform::ProxyValue> values_;
  std::set<Setting> failing_;
  std::set<Setting> unreadable_;
  std::optional<std::string> desktop_;
  std::optional<std::string> announce_error_;
  std::vector<std::string> calls_;
};

}  // namespace tovra::test
