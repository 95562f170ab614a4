// tovra-awg-service: the AmneziaWG tunnel helper and its service.

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "awg-service/command_line.h"
#include "awg-service/tunnel_service.h"
#include "common/text/path_text.h"
#include "platform/admin_folder.h"
#include "platform/awg_tunnel.h"
#include "platform/network_interfaces.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "platform/standard_stream.h"

namespace tovra::awg {
namespace {

namespace fs = std::filesystem;

// The helper's folder. A test build of the helper (never the shipped one)
// may be pointed at a folder of the test's own.
fs::path helper_root() {
#ifdef TOVRA_AWG_TEST_BUILD
  if (const auto root = platform::get_env("TOVRA_AWG_TEST_ROOT")) return text::utf8_path(*root);
#endif
  return platform::default_helper_root();
}

// The engine's pinned digest. A test build may be given the digest of a
// test's stand-in engine instead.
std::string engine_pin() {
#ifdef TOVRA_AWG_TEST_BUILD
  if (const auto sum = platform::get_env("TOVRA_AWG_TEST_ENGINE_SHA256")) return *sum;
#endif
  return TOVRA_AWG_ENGINE_SHA256;
}

class Commands final : public HelperCommands {
 public:
  explicit Commands(TunnelServiceContext context) : context_(std::move(context)) {}
  Status validate(const std::string& path) override {
    TOVRA_TRY(load_tunnel_config(context_, text::utf8_path(path)));
    return ok();
  }
  Status install(const std::string& path) override { return install_tunnel(context_, path); }
  Status stop(const std::string& path) override { return stop_tunnel(context_, path); }
  Status status(const std::string& path, std::string& out) override { return tunnel_status(context_, path, out); }
  Status tunnel_service(const std::string& path) override {
    return run_tunnel_service(context_, path, std::string(component_pins().engine_version));
  }

 private:
  TunnelServiceContext context_;
};

int helper_main(int argc, char** argv) {
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  SystemClock clock;
  TunnelServiceContext context;
  context.clock = &clock;
  // Started from a sealed copy of its file (as the desktop program runs it),
  // the helper has only the path it was started under for its folder; its
  // own bytes it reads from what runs.
  const fs::path self = platform::started_from_file(argc > 0 ? argv[0] : nullptr).value_or(fs::path());
  const std::string engine_file(platform::tunnel_engine_file_name());
  const std::string adapter_file(platform::tunnel_adapter_library_name());
  context.helper_location = self;
  context.programs = ProgramSources{platform::running_program_image(), self.parent_path() / fs::path(engine_file),
                                    engine_pin(),
                                    adapter_file.empty() ? fs::path() : self.parent_path() / fs::path(adapter_file)};
  context.folder = HelperFolder{helper_root(), text::path_text(self.filename()).value_or("tovra-awg-service"),
                                engine_file, adapter_file};
  context.on_link_networks = [] { return platform::make_network_interfaces()->on_link_networks(); };
  context.latest_handshake = [](std::string_view tunnel) { return platform::tunnel_latest_handshake(tunnel); };
  const fs::path state = context.folder.state_dir();
  context.connect = [state, folder = context.folder] {
    // The state folder's parents are the administrators' alone as well.
    (void)prepare_helper_folder(folder);
    return platform::connect_service_manager(state);
  };
  const HelperFolder folder = context.folder;
  Commands commands(std::move(context));
  const HelperRun run = run_helper(args, build_record(), component_pins(), commands);
  // The reason of a failure goes only to the helper's own log (when its
  // folder exists: an unprivileged validate leaves no trace).
  if (!run.reason.empty()) log_line(folder, "tovra-awg-service", run.reason);
  platform::write_standard_stream(platform::StandardStream::output, run.out);
  platform::write_standard_stream(platform::StandardStream::error, run.err);
  return run.exit_code;
}

}  // namespace
}  // namespace tovra::awg

int main(int argc, char** argv) {
  try {
    return tovra::awg::helper_main(argc, argv);
  } catch (const std::exception&) {
    tovra::platform::write_standard_stream(tovra::platform::StandardStream::error, "AmneziaWG operation failed\n");
    return 1;
  }
}
