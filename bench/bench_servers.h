#pragma once
// The server the benchmarks fill their lists with: a vless Reality outbound
// of the size a real subscription carries.

#include <cstddef>
#include <string>
#include <utility>

#include "common/json/value.h"
#include "desktop/state/records/server.h"

namespace tovra::bench {

// Server number `i` (from 0): id "srv-<i+1>", measured by the ping.
inline state::TovraServer bench_server(std::size_t i) {
  state::TovraServer s;
  s.id = "srv-" + std::to_string(i + 1);
  s.order = i;
  s.name = "Node " + std::to_string(i) + " \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa Frankfurt";
  s.protocol = "vless";
  s.address = "edge" + std::to_string(i) + ".example.net";
  s.port = 443;
  s.tag = "proxy";
  s.country_code = "DE";
  s.flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
  s.ping = 40 + i % 200;
  json::Object tls{{"enabled", json::Value(true)},
                   {"server_name", json::Value("cdn.example.com")},
                   {"utls", json::Value(json::Object{{"enabled", json::Value(true)}, {"fingerprint", json::Value("chrome")}})},
                   {"reality", json::Value(json::Object{{"enabled", json::Value(true)},
                                                        {"public_key", json::Value("Zb7Qn0dYw8m3pA5vX2kLr9sT4uH6jC1eF0gN8bV2c3E")},
                                                        {"short_id", json::Value("6ba85179e30d4fc2")}})}};
  s.raw = json::Value(json::Object{
      {"type", json::Value("vless")},
      {"tag", json::Value("proxy")},
      {"server", json::Value(s.address)},
      {"server_port", json::Value(443u)},
      {"uuid", json::Value("0b6c1d52-aaaa-4bbb-8ccc-" + std::to_string(100000000000ull + i))},
      {"flow", json::Value("xtls-rprx-vision")},
      {"tls", json::Value(std::move(tls))}});
  return s;
}

// Server number `i` as a provider sends it: an outbound whose `raw` carries
// an inline certificate chain of about `raw_bytes`, and the provider's route
// rules and rule sets.
inline state::TovraServer bench_provider_server(std::size_t i, std::size_t raw_bytes) {
  state::TovraServer s = bench_server(i);
  constexpr std::size_t kLine = 64;
  json::Array chain;
  for (std::size_t n = 0; n * (kLine + 3) < raw_bytes; ++n) {
    chain.push_back(json::Value(std::string(kLine, static_cast<char>('A' + (i + n) % 26))));
  }
  json::Value raw = s.raw.parse();
  raw.as_object().find("tls")->as_object().set("certificate", json::Value(std::move(chain)));
  s.raw = raw;
  json::Array suffixes;
  for (std::size_t n = 0; n < 200; ++n) suffixes.push_back(json::Value("site" + std::to_string(n) + ".example.org"));
  s.provider_route = json::Value(json::Object{
      {"rules", json::Value(json::Array{json::Value(json::Object{{"domain_suffix", json::Value(std::move(suffixes))},
                                                                  {"outbound", json::Value("proxy")}})})},
      {"final", json::Value("direct")}});
  json::Array sets;
  for (std::size_t n = 0; n < 20; ++n) {
    sets.push_back(json::Value(json::Object{{"tag", json::Value("geo-" + std::to_string(n))},
                                            {"type", json::Value("remote")},
                                            {"format", json::Value("binary")},
                                            {"url", json::Value("https://rules.example.org/geo-" + std::to_string(n) + ".srs")}}));
  }
  s.provider_rule_set = json::Value(std::move(sets));
  return s;
}

}  // namespace tovra::bench
