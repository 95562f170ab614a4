#include "desktop/app/test_endpoints.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "platform/platform.h"

namespace tovra::app {

Status apply_test_endpoints(runtime::ConnectionEnvironment& env) {
  const char* file = std::getenv(kTestEndpointsVariable);
  if (file == nullptr || *file == '\0') return ok();
  const std::string where = std::string(kTestEndpointsVariable) + " " + file + ": ";
  Result<std::string> text = platform::read_file(file);
  if (!text) return fail(where + text.error().message);
  Result<json::Value> doc = json::parse(*text);
  if (!doc) return fail(where + doc.error().message);
  const json::Value* list = doc->get("targets");
  std::vector<std::string> targets;
  if (list != nullptr && list->is_array()) {
    for (const json::Value& item : list->as_array()) {
      if (!item.is_string() || !item.as_string().starts_with("https://")) return fail(where + "targets must be https addresses");
      targets.push_back(item.as_string());
    }
  }
  if (targets.empty()) return fail(where + "no targets");
  std::optional<std::string> ca;
  if (const std::string* ca_file = doc->get_string("ca_file")) {
    Result<std::string> pem = platform::read_file(*ca_file);
    if (!pem) return fail(where + "ca_file: " + pem.error().message);
    ca = std::move(*pem);
  }
  env.check_endpoints.public_targets = targets;
  env.check_endpoints.extra_ca_pem = ca;
  env.health_targets.default_target = targets.front();
  env.health_targets.fixed.assign(targets.begin() + 1, targets.end());
  env.health_targets.extra_ca_pem = ca;
  // The address check's echo servers: "ip_echo" when given, else the check
  // targets, so that no built-in public address is asked.
  std::vector<std::string> echo = targets;
  if (const json::Value* echo_list = doc->get("ip_echo"); echo_list != nullptr) {
    if (!echo_list->is_array()) return fail(where + "ip_echo must be a list of https addresses");
    echo.clear();
    for (const json::Value& item : echo_list->as_array()) {
      if (!item.is_string() || !item.as_string().starts_with("https://")) return fail(where + "ip_echo must be https addresses");
      echo.push_back(item.as_string());
    }
    if (echo.empty()) return fail(where + "ip_echo is empty");
  }
  env.ip_echo.urls = std::move(echo);
  env.ip_echo.extra_ca_pem = ca;
  return ok();
}

void hold_test_load() {
  const char* file = std::getenv(kTestLoadHoldVariable);
  if (file == nullptr || *file == '\0') return;
  const auto until = std::chrono::steady_clock::now() + kTestLoadHoldLimit;
  std::error_code ec;
  while (!std::filesystem::exists(file, ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tovra::app
