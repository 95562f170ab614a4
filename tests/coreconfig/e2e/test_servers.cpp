#include "tests/coreconfig/e2e/test_servers.h"

#include <utility>

namespace tovra::test::e2e {

using json::Array;
using json::Object;
using json::Value;

Value sing_box_inbound(const std::string& type, std::uint16_t port, Object settings) {
  settings.set("type", type);
  settings.set("tag", type + "-in");
  settings.set("listen", kServerAddress);
  settings.set("listen_port", static_cast<unsigned>(port));
  return Value(std::move(settings));
}

Value sing_box_server_tls(const KeyMaterial& keys, bool quic) {
  Object tls{{"enabled", true},
             {"server_name", kTlsServerName},
             {"certificate_path", keys.certificate.string()},
             {"key_path", keys.private_key.string()}};
  if (quic) tls.set("alpn", Array{"h3"});
  return Value(std::move(tls));
}

Value sing_box_server(Array inbounds, Array route_rules) {
  Object exit{{"type", "direct"}, {"tag", "direct"}, {"inet4_bind_address", kExitAddress}};
  Object server{{"log", Object{{"level", "info"}, {"timestamp", true}}},
                {"inbounds", std::move(inbounds)},
                {"outbounds", Array{std::move(exit)}}};
  if (!route_rules.empty()) server.set("route", Object{{"rules", std::move(route_rules)}});
  return Value(std::move(server));
}

Value xray_server(Object inbound) {
  inbound.set("listen", kServerAddress);
  Object exit{{"tag", "direct"}, {"protocol", "freedom"}, {"sendThrough", kExitAddress}};
  return Object{{"log", Object{{"loglevel", "info"}}},
                {"inbounds", Array{std::move(inbound)}},
                {"outbounds", Array{std::move(exit)}}};
}

Value xray_server_tls(const KeyMaterial& keys) {
  Object certificate{{"certificateFile", keys.certificate.string()}, {"keyFile", keys.private_key.string()}};
  return Object{{"certificates", Array{std::move(certificate)}}};
}

}  // namespace tovra::test::e2e
