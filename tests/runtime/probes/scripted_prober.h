#pragma once
// A server probe for the runner, measurement and command tests: each server
// answers with the latency or the error scripted for its id (unscripted ids
// fail; those marked so cannot be probed at all), after an optional delay,
// and the probe counts its calls and the most it ever saw in flight at once.
// A hook runs inside every probe.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "desktop/state/ports/connection_runtime.h"

namespace tovra::test {

class ScriptedProber : public state::ServerProber {
 public:
  void answer(const std::string& id, Result<std::uint64_t> outcome) {
    std::lock_guard lk(m_);
    script_.insert_or_assign(id, std::move(outcome));
  }
  // The server cannot be probed here at all (can_probe fails with `why`).
  void cannot_probe(const std::string& id, std::string why) {
    std::lock_guard lk(m_);
    impossible_.insert_or_assign(id, std::move(why));
  }
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
  // Runs inside each probe with the server's id (on the probe's thread).
  void set_hook(std::function<void(const std::string& id)> hook) {
    std::lock_guard lk(m_);
    hook_ = std::move(hook);
  }

  Result<std::uint64_t> probe(const state::TovraServer& server, const state::TovraSettings& settings,
                              std::chrono::milliseconds) const override {
    const int now = ++in_flight_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(m_);
      probed_.push_back(server.id);
      methods_.push_back(settings.ping_method);
      hook = hook_;
    }
    if (hook) hook(server.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    Result<std::uint64_t> outcome = fail(std::string("no answer from " + server.id));
    {
      std::lock_guard lk(m_);
      if (const auto it = script_.find(server.id); it != script_.end()) outcome = it->second;
    }
    --in_flight_;
    return outcome;
  }

  Status can_probe(const state::TovraServer& server, const state::TovraSettings&) const override {
    std::lock_guard lk(m_);
    if (const auto it = impossible_.find(server.id); it != impossible_.end()) return fail(it->second);
    return ok();
  }

  std::vector<std::string> probed() const {
    std::lock_guard lk(m_);
    return probed_;
  }
  // The ping method each probe was given.
  std::vector<std::string> methods() const {
    std::lock_guard lk(m_);
    return methods_;
  }
  int peak() const { return peak_.load(); }

 private:
  mutable std::mutex m_;
  std::map<std::string, Result<std::uint64_t>> script_;
  std::map<std::string, std::string> impossible_;
  std::function<void(const std::string&)> hook_;
  mutable std::vector<std::string> probed_;
  mutable std::vector<std::string> methods_;
  std::atomic<long> delay_ms_{0};
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> peak_{0};
};

}  // namespace tovra::test
