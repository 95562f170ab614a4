#pragma once
// The system proxy in memory: the three values, a log of the calls in order,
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

  void set(Setting setting, platform::RegistryValue value) {
    std::lock_guard lk(m_);
    values_[setting] = std::move(value);
  }
  std::optional<platform::RegistryValue> value(Setting setting) const {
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
  // "write ProxyServer", "remove ProxyEnable", "announce", ... in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }

  Result<std::optional<platform::RegistryValue>> read(Setting setting) override { return value(setting); }
  Status write(Setting setting, const platform::RegistryValue& v) override {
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
  std::map<Setting, platform::RegistryValue> values_;
  std::set<Setting> failing_;
  std::optional<std::string> announce_error_;
  std::vector<std::string> calls_;
};

}  // namespace tovra::test
