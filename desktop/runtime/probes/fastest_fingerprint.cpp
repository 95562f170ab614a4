#include "desktop/runtime/probes/fastest_fingerprint.h"

#include <string>
#include <string_view>

#include "common/digest/siphash.h"
#include "desktop/servers/server_identity.h"
#include "desktop/state/records/engine_choice.h"

namespace tovra::runtime {
namespace {

// 0xFF never occurs in UTF-8, so it ends each text unambiguously.
constexpr char kEnd = '\xff';

void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(kEnd);
}

}  // namespace

std::uint64_t fastest_fingerprint(const std::vector<state::TovraServer>& servers, const state::TovraSettings& settings,
                                  const CheckEndpoints& endpoints) {
  std::string bytes;
  append_u64_le(bytes, settings.ping_timeout_ms);
  const std::vector<std::string> targets = ping_target_urls(settings, endpoints);
  append_u64_le(bytes, targets.size());
  for (const std::string& url : targets) append_text(bytes, url);
  for (const state::TovraServer& server : servers) {
    if (state::is_awg_engine_server(server)) continue;
    append_text(bytes, server.id);
    append_text(bytes, servers::server_fingerprint(server));
  }
  return digest::siphash13(bytes);
}

}  // namespace tovra::runtime
