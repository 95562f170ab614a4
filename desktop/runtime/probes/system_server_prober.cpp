#include "desktop/runtime/probes/system_server_prober.h"

#include <utility>

#include "desktop/runtime/probes/server_probe.h"

namespace tovra::runtime {

namespace {

class SystemServerProber final : public state::ServerProber {
 public:
  explicit SystemServerProber(ProbeCores cores) : cores_(std::move(cores)) {}
  Result<std::uint64_t> probe(const state::TovraServer& server, const state::TovraSettings& settings,
                              std::chrono::milliseconds limit) const override {
    return probe_server(server, settings, limit, cores_);
  }
  Status can_probe(const state::TovraServer& server, const state::TovraSettings& settings) const override {
    return probe_possible(server, settings, cores_);
  }

 private:
  const ProbeCores cores_;
};

}  // namespace

std::shared_ptr<const state::ServerProber> make_system_server_prober(CoreLocators& locators,
                                                                     const CoreSearchRoots& roots,
                                                                     const std::filesystem::path& config_dir,
                                                                     const CheckEndpoints& endpoints) {
  return std::make_shared<SystemServerProber>(ProbeCores{&locators, roots, config_dir, endpoints});
}

}  // namespace tovra::runtime
