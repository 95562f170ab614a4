#pragma once
// Stand-ins for what the tool commands drive on the desktop: an opener that
// records what it was asked to open (and can be told to refuse), and program
// sources that find nothing. Tests use them so no command opens anything on
// the machine that runs them.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/app_services.h"
#include "platform/app_sources.h"
#include "platform/opener.h"

namespace tovra::test {

class RecordingOpener : public platform::Opener {
 public:
  Status open_path(const std::filesystem::path& path) override { return record("path " + path.string()); }
  Status open_address(std::string_view address) override { return record("address " + std::string(address)); }

  // "path P" or "address A", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void refuse_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (refusal_) return fail(*refusal_);
    return ok();
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> refusal_;
};

class NoAppSources : public platform::AppSources {
 public:
  std::vector<std::filesystem::path> program_folders() override { return {}; }
  std::vector<platform::InstalledProgramEntry> installed_programs(const platform::ScanStop&) override { return {}; }
  std::vector<platform::NamedProgram> shortcuts(const platform::ScanStop&) override { return {}; }
  std::vector<platform::NamedProgram> registered_app_paths(const platform::ScanStop&) override { return {}; }
  std::vector<platform::NamedProgram> running_processes(const platform::ScanStop&) override { return {}; }
  std::vector<std::filesystem::path> path_folders() override { return {}; }
  std::vector<platform::NamedProgram> built_in_programs() override { return {}; }
  bool is_program(std::string_view) override { return false; }
  bool is_program_file(const std::filesystem::directory_entry&) override { return false; }
};

// Both stand-ins, the opener kept for the test to look at.
struct FakeDesktopTools {
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<NoAppSources> app_sources = std::make_shared<NoAppSources>();
  // A services record with these and `download`.
  state::AppServices services(subscriptions::DownloadEnvironment download = {}) const {
    state::AppServices out;
    out.download = std::move(download);
    out.opener = opener;
    out.app_sources = app_sources;
    return out;
  }
};

}  // namespace tovra::test
