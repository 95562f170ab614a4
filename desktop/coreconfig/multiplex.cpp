#include "desktop/coreconfig/multiplex.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tovra::coreconfig {

json::Value multiplex_object(const state::TovraSettings& settings) {
  json::Object mux;
  mux.set("enabled", json::Value(true));
  mux.set("protocol", json::Value("smux"));
  mux.set("max_connections", json::Value(std::max<std::int64_t>(settings.mux_concurrency, 1)));
  return json::Value(std::move(mux));
}

bool supports_multiplex(const json::Value& entry) {
  const std::string* type = entry.get_string("type");
  if (!type) return false;
  if (*type == "shadowsocks" || *type == "vmess" || *type == "trojan") return true;
  if (*type != "vless") return false;
  const json::Value* flow = entry.get("flow");
  return flow == nullptr || flow->is_null() || (flow->is_string() && flow->as_string().empty());
}

}  // namespace tovra::coreconfig
