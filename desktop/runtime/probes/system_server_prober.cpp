#include "desktop/runtime/probes/system_server_prober.h"

#include <string>

namespace tovra::runtime {

namespace {

class UnavailableProber final : public state::ServerProber {
 public:
  Result<std::uint64_t> probe(const state::TovraServer&, const state::TovraSettings&,
                              std::chrono::milliseconds) const override {
    return fail(std::string("server probes are not available in this build"));
  }
};

}  // namespace

std::shared_ptr<const state::ServerProber> make_system_server_prober(CoreLocators&, const CoreSearchRoots&,
                                                                     const std::filesystem::path&,
                                                                     const CheckEndpoints&) {
  return std::make_shared<UnavailableProber>();
}

}  // namespace tovra::runtime
