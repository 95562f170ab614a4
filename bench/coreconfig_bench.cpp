// Builds the sing-box configuration for a server of a large provider
// document: 5,000 outbounds (VLESS, VMess, Trojan, Shadowsocks, Hysteria 2
// with TLS and transports), selector and urltest groups over them, 2,000
// route rules (sing-box form and Xray form, as providers write them) and a
// rule-set list, with the provider's routing converted. Prints the time per
// build at the end, beside one parse of the same raw; the aim is under 12 ms.
//
// `--config_out=FILE` also writes the built configuration (indented) to
// FILE, so that the real core can check it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/import_bodies.h"
#include "bench/quiet_program.h"
#include "common/json/reader.h"
#include "desktop/coreconfig/sing_box_config.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/config_server.h"
#include "desktop/state/records/settings.h"

namespace {

using namespace tovra;
using json::Array;
using json::Object;
using json::Value;

constexpr std::size_t kOutbounds = 5000;
constexpr std::size_t kRules = 2000;

struct Country {
  const char* code;
  const char* name;
};
constexpr Country kCountries[] = {{"DE", "Germany"}, {"NL", "Netherlands"}, {"FI", "Finland"}, {"US", "USA"},
                                  {"GB", "United Kingdom"}, {"FR", "France"}, {"JP", "Japan"}, {"SG", "Singapore"},
                                  {"TR", "Turkey"}, {"KZ", "Kazakhstan"}};
constexpr std::size_t kCountryCount = std::size(kCountries);

// Public geosite and geoip list names that Xray-form rules refer to.
constexpr const char* kGeosites[] = {"google", "youtube", "netflix", "telegram", "openai", "category-ads-all",
                                     "twitter", "instagram", "facebook", "discord", "spotify", "github",
                                     "category-ru", "apple", "microsoft", "tiktok", "twitch", "steam",
                                     "category-gov-ru", "cloudflare"};
constexpr const char* kGeoips[] = {"ru", "cn", "telegram", "netflix", "google", "facebook", "twitter", "cloudflare"};

std::string country_group(std::size_t c) {
  return bench::flag_of(kCountries[c].code) + " " + kCountries[c].name;
}

std::string node_tag(std::size_t i, std::string_view kind) {
  const std::size_t c = i % kCountryCount;
  return bench::flag_of(kCountries[c].code) + " " + kCountries[c].name + " " + std::to_string(i / kCountryCount + 1) +
         " | " + std::string(kind);
}

Value texts(std::initializer_list<std::string_view> list) {
  Array out;
  for (std::string_view s : list) out.emplace_back(s);
  return Value(std::move(out));
}

Object client_tls(bench::Rng& rng, const std::string& server_name, std::initializer_list<std::string_view> alpn) {
  static const char* const kFingerprints[] = {"chrome", "firefox", "safari", "randomized"};
  Object tls{{"enabled", Value(true)}, {"server_name", Value(server_name)}};
  if (alpn.size() > 0) tls.set("alpn", texts(alpn));
  tls.set("utls", Value(Object{{"enabled", Value(true)}, {"fingerprint", Value(kFingerprints[rng.below(4)])}}));
  return tls;
}

// Outbound `i`; the protocol mix follows `i`.
Value proxy_outbound(bench::Rng& rng, std::size_t i) {
  const bool ip = i % 7 == 3;
  const std::string address = ip ? bench::ipv4(rng) : bench::host(rng);
  const std::string front = bench::host(rng);
  Object o;
  switch (i % 8) {
    case 0:
    case 5: {  // VLESS Reality with Vision
      o.set("type", Value("vless"));
      o.set("tag", Value(node_tag(i, "VLESS Reality")));
      o.set("uuid", Value(rng.uuid()));
      o.set("flow", Value("xtls-rprx-vision"));
      o.set("packet_encoding", Value("xudp"));
      Object tls = client_tls(rng, bench::sni(rng), {});
      tls.set("reality", Value(Object{{"enabled", Value(true)},
                                       {"public_key", Value(rng.reality_key())},
                                       {"short_id", Value(rng.hex(8))}}));
      o.set("tls", Value(std::move(tls)));
      o.set("server_port", Value(443u));
      break;
    }
    case 1: {  // VLESS over WebSocket behind a CDN
      o.set("type", Value("vless"));
      o.set("tag", Value(node_tag(i, "VLESS WS")));
      o.set("uuid", Value(rng.uuid()));
      o.set("tls", Value(client_tls(rng, front, {"h2", "http/1.1"})));
      o.set("transport", Value(Object{{"type", Value("ws")},
                                      {"path", Value("/" + rng.word(8, 16))},
                                      {"headers", Value(Object{{"Host", Value(front)}})},
                                      {"max_early_data", Value(2048u)},
                                      {"early_data_header_name", Value("Sec-WebSocket-Protocol")}}));
      o.set("server_port", Value(443u));
      break;
    }
    case 2: {  // VMess over gRPC
      o.set("type", Value("vmess"));
      o.set("tag", Value(node_tag(i, "VMess gRPC")));
      o.set("uuid", Value(rng.uuid()));
      o.set("security", Value("auto"));
      o.set("alter_id", Value(0u));
      o.set("tls", Value(client_tls(rng, front, {"h2"})));
      o.set("transport", Value(Object{{"type", Value("grpc")}, {"service_name", Value(rng.word(8, 14))}}));
      o.set("server_port", Value(2083u));
      break;
    }
    case 3: {  // Trojan, plain TLS or HTTP upgrade
      o.set("type", Value("trojan"));
      o.set("tag", Value(node_tag(i, "Trojan")));
      o.set("password", Value(rng.word(16, 24)));
      o.set("tls", Value(client_tls(rng, front, {"http/1.1"})));
      if (i % 16 == 11) {
        o.set("transport", Value(Object{{"type", Value("httpupgrade")},
                                        {"host", Value(front)},
                                        {"path", Value("/" + rng.word(6, 10))}}));
      }
      o.set("server_port", Value(8443u));
      break;
    }
    case 4:
    case 7: {  // Shadowsocks 2022, some with multiplex
      o.set("type", Value("shadowsocks"));
      o.set("tag", Value(node_tag(i, "Shadowsocks")));
      o.set("method", Value("2022-blake3-aes-256-gcm"));
      o.set("password", Value(rng.key()));
      if (i % 3 == 0) {
        o.set("multiplex", Value(Object{{"enabled", Value(true)},
                                        {"protocol", Value("h2mux")},
                                        {"max_connections", Value(4u)},
                                        {"padding", Value(true)}}));
      }
      o.set("server_port", Value(static_cast<unsigned>(20000 + rng.below(30000))));
      break;
    }
    default: {  // Hysteria 2 with Salamander
      o.set("type", Value("hysteria2"));
      o.set("tag", Value(node_tag(i, "Hysteria2")));
      o.set("password", Value(rng.uuid()));
      o.set("up_mbps", Value(100u));
      o.set("down_mbps", Value(500u));
      o.set("obfs", Value(Object{{"type", Value("salamander")}, {"password", Value(rng.word(12, 20))}}));
      o.set("tls", Value(client_tls(rng, front, {"h3"})));
      o.set("server_port", Value(443u));
      break;
    }
  }
  o.set("server", Value(address));
  return Value(std::move(o));
}

// A few suffixes of invented sites.
Value domains(bench::Rng& rng, std::size_t n, std::string_view prefix = "") {
  static const char* const kZones[] = {".com", ".net", ".org", ".io", ".ru", ".tv", ".app"};
  Array out;
  for (std::size_t k = 0; k < n; ++k) out.emplace_back(std::string(prefix) + rng.word(4, 12) + kZones[rng.below(7)]);
  return Value(std::move(out));
}

Value cidrs(bench::Rng& rng, std::size_t n) {
  Array out;
  for (std::size_t k = 0; k < n; ++k) {
    out.emplace_back(std::to_string(rng.below(200) + 20) + "." + std::to_string(rng.below(256)) + "." +
                     std::to_string(rng.below(256)) + ".0/24");
  }
  return Value(std::move(out));
}

// Route rule `i`: a sing-box rule or, for some, the Xray form.
Value route_rule(bench::Rng& rng, std::size_t i, const std::vector<std::string>& targets) {
  const std::string& target = targets[rng.below(targets.size())];
  switch (i % 10) {
    case 0:
      return Value(Object{{"domain_suffix", domains(rng, 6)}, {"outbound", Value(target)}});
    case 1:
      return Value(Object{{"domain", domains(rng, 3, "api.")}, {"domain_keyword", texts({rng.word(4, 8)})},
                          {"outbound", Value(target)}});
    case 2:
      return Value(Object{{"ip_cidr", cidrs(rng, 5)}, {"outbound", Value("direct")}});
    case 3:  // an inline rule set of the provider, or one of its remote ones
      return Value(Object{{"rule_set", texts({i % 20 == 3 ? "provider-ru-banks" : "provider-streaming"})},
                          {"outbound", Value(i % 20 == 3 ? "direct" : target)}});
    case 4: {  // Xray: domain list with prefixes
      Array list{Value(std::string("geosite:") + kGeosites[rng.below(std::size(kGeosites))]),
                 Value("domain:" + rng.word(5, 10) + ".com"), Value("full:cdn." + rng.word(5, 10) + ".net"),
                 Value("keyword:" + rng.word(4, 8)), Value("regexp:^.*\\." + rng.word(4, 8) + "\\.org$"),
                 Value(rng.word(5, 9) + ".io")};
      return Value(Object{{"type", Value("field")}, {"domain", Value(std::move(list))}, {"outboundTag", Value(target)}});
    }
    case 5: {  // Xray: IP list with a geoip name
      Array list{Value(std::string("geoip:") + kGeoips[rng.below(std::size(kGeoips))]),
                 Value(cidrs(rng, 1).as_array().front()), Value("geoip:private")};
      return Value(Object{{"type", Value("field")}, {"ip", Value(std::move(list))}, {"outboundTag", Value("direct")}});
    }
    case 6:  // Xray: blocked lists, to the old special outbound
      return Value(Object{{"type", Value("field")},
                          {"domain", texts({"geosite:category-ads-all", "domain:" + rng.word(6, 10) + ".com"})},
                          {"outboundTag", Value("block")}});
    case 7:  // a logical rule
      return Value(Object{{"type", Value("logical")},
                          {"mode", Value("and")},
                          {"rules", Value(Array{Value(Object{{"network", texts({"udp"})}}),
                                                Value(Object{{"port", Value(Array{Value(443u), Value(8443u)})}}),
                                                Value(Object{{"domain_suffix", domains(rng, 2)}})})},
                          {"outbound", Value(target)}});
    case 8:
      return Value(Object{{"domain_suffix", domains(rng, 4)}, {"action", Value("reject")}});
    default:  // Xray: separate geosite and geoip lists, as older providers write them
      return Value(Object{{"type", Value("field")},
                          {"geosite", texts({kGeosites[rng.below(std::size(kGeosites))]})},
                          {"geoip", texts({kGeoips[rng.below(std::size(kGeoips))]})},
                          {"outboundTag", Value(target)}});
  }
}

Value rule_set_list(bench::Rng& rng) {
  Array list;
  Array banks{Value(Object{{"domain_suffix", domains(rng, 40)}}), Value(Object{{"ip_cidr", cidrs(rng, 20)}})};
  list.emplace_back(Object{{"type", Value("inline")}, {"tag", Value("provider-ru-banks")}, {"rules", Value(banks)}});
  Array ads{Value(Object{{"domain_keyword", texts({"adserver", "tracker", "metrics"})}}),
            Value(Object{{"domain_suffix", domains(rng, 60)}})};
  list.emplace_back(Object{{"type", Value("inline")}, {"tag", Value("provider-ads")}, {"rules", Value(ads)}});
  for (const char* name : {"youtube", "netflix", "telegram", "openai"}) {
    const std::string tag = std::string("geosite-") + name;
    list.emplace_back(Object{{"type", Value("remote")},
                             {"tag", Value(tag)},
                             {"format", Value("binary")},
                             {"url", Value("https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/" + tag +
                                           ".srs")},
                             {"download_detour", Value("Proxy")}});
  }
  list.emplace_back(Object{{"type", Value("remote")},
                           {"tag", Value("provider-streaming")},
                           {"format", Value("binary")},
                           {"url", Value("https://rules.example.net/streaming.srs")},
                           {"download_detour", Value("direct")}});
  return Value(std::move(list));
}

// The provider's whole sing-box document as a value; `outbound_limit`
// keeps only that many proxy outbounds (the groups stay as written).
Value provider_document(std::size_t outbound_limit) {
  bench::Rng rng(20240531);
  Array outbounds;
  std::vector<std::string> tags;
  std::vector<std::vector<std::string>> by_country(kCountryCount);
  for (std::size_t i = 0; i < kOutbounds; ++i) {
    Value o = proxy_outbound(rng, i);
    tags.push_back(*o.get_string("tag"));
    by_country[i % kCountryCount].push_back(tags.back());
    if (i < outbound_limit) outbounds.push_back(std::move(o));
  }
  auto text_list = [](const std::vector<std::string>& list) {
    Array out;
    for (const std::string& t : list) out.emplace_back(t);
    return out;
  };

  // Groups first, as providers list them: the main selector over
  // everything, an urltest over everything, one urltest per country, and
  // service selectors.
  Array groups;
  Array main_members{Value("Auto")};
  for (std::size_t c = 0; c < kCountryCount; ++c) main_members.emplace_back(country_group(c));
  for (const std::string& t : tags) main_members.emplace_back(t);
  groups.emplace_back(Object{{"type", Value("selector")}, {"tag", Value("Proxy")},
                             {"outbounds", Value(std::move(main_members))}, {"default", Value("Auto")},
                             {"interrupt_exist_connections", Value(true)}});
  const Value urltest_url("https://www.gstatic.com/generate_204");
  groups.emplace_back(Object{{"type", Value("urltest")}, {"tag", Value("Auto")},
                             {"outbounds", Value(text_list(tags))}, {"url", urltest_url},
                             {"interval", Value("3m")}, {"tolerance", Value(50u)}});
  for (std::size_t c = 0; c < kCountryCount; ++c) {
    groups.emplace_back(Object{{"type", Value("urltest")}, {"tag", Value(country_group(c))},
                               {"outbounds", Value(text_list(by_country[c]))}, {"url", urltest_url},
                               {"interval", Value("5m")}});
  }
  Array streaming{Value("Proxy"), Value(country_group(3)), Value(country_group(4))};
  for (std::size_t k = 0; k < 200; ++k) streaming.emplace_back(by_country[3][k]);
  groups.emplace_back(Object{{"type", Value("selector")}, {"tag", Value("Streaming")},
                             {"outbounds", Value(std::move(streaming))}});
  groups.emplace_back(Object{{"type", Value("selector")}, {"tag", Value("Telegram")},
                             {"outbounds", texts({"Proxy", "direct", "Auto"})}, {"default", Value("Proxy")}});

  Array all = std::move(groups);
  for (Value& o : outbounds) all.push_back(std::move(o));
  all.emplace_back(Object{{"type", Value("direct")}, {"tag", Value("direct")}});
  all.emplace_back(Object{{"type", Value("block")}, {"tag", Value("block")}});
  all.emplace_back(Object{{"type", Value("dns")}, {"tag", Value("dns-out")}});

  const std::vector<std::string> targets{"Proxy", "Streaming", "Telegram", "Auto", "direct", country_group(0),
                                         country_group(3), tags[17], "proxy"};
  Array rules{Value(Object{{"action", Value("sniff")}}),
              Value(Object{{"protocol", Value("dns")}, {"action", Value("hijack-dns")}}),
              Value(Object{{"ip_is_private", Value(true)}, {"outbound", Value("direct")}})};
  for (std::size_t i = 0; i < kRules; ++i) rules.push_back(route_rule(rng, i, targets));

  Object route{{"rules", Value(std::move(rules))}, {"rule_set", rule_set_list(rng)}, {"final", Value("Proxy")},
               {"auto_detect_interface", Value(true)}};
  Object dns{{"servers", Value(Array{Value(Object{{"type", Value("https")}, {"tag", Value("dns-remote")},
                                                  {"server", Value("1.1.1.1")}, {"detour", Value("Proxy")}}),
                                     Value(Object{{"type", Value("udp")}, {"tag", Value("dns-local")},
                                                  {"server", Value("77.88.8.8")}})})},
             {"final", Value("dns-remote")}};
  Object tun{{"type", Value("tun")}, {"tag", Value("tun-in")}, {"address", texts({"172.19.0.1/30"})},
             {"auto_route", Value(true)}, {"strict_route", Value(true)}, {"stack", Value("mixed")}};
  return Value(Object{{"log", Value(Object{{"level", Value("warn")}})},
                      {"dns", Value(std::move(dns))},
                      {"inbounds", Value(Array{Value(std::move(tun))})},
                      {"outbounds", Value(std::move(all))},
                      {"route", Value(std::move(route))}});
}

const std::string& document_text() {
  static const std::string text = json::to_indented(provider_document(kOutbounds));
  return text;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "coreconfig_bench: %s\n", why.c_str());
  std::abort();
}

// Whether provider_server() came from the whole document.
bool g_whole_document_imported = false;

// The first server of the document, as the importer stores it: its own
// outbound, sharing the document with the others. A document beyond the
// import's text limit is imported with only that outbound and given the
// whole document as the one it shares.
const state::TovraServer& provider_server() {
  static const state::TovraServer server = [] {
    auto whole = servers::import_config_text(document_text());
    if (!whole && whole.error().message != servers::kImportTextTooLarge) {
      die("import failed: " + whole.error().message);
    }
    if (whole && !whole->empty()) {
      g_whole_document_imported = true;
      if (!whole->front().document) die("the imported server has no provider document");
      return std::move(whole->front());
    }

    auto one = servers::import_config_text(json::to_indented(provider_document(1)));
    if (!one) die("import failed: " + one.error().message);
    if (one->size() != 1) die("the one-outbound document gave " + std::to_string(one->size()) + " servers");
    state::TovraServer s = std::move(one->front());
    auto root = json::parse(document_text());
    if (!root) die("the document does not parse: " + root.error().message);
    if (!s.document) die("the imported server has no provider document");
    // The two documents differ in their outbounds only.
    if (s.provider_route != *root->get("route")) die("the provider routes differ");
    const state::ProviderDocumentRef document =
        state::make_provider_document(state::ProviderDocumentKind::SingBox, std::move(*root));
    json::Value raw = s.raw.parse();
    raw.as_object().set(std::string(state::kSingBoxDocumentKey), json::Value(document->digest));
    s.raw = raw;
    s.document = document;
    return s;
  }();
  return server;
}

state::TovraSettings provider_settings() {
  state::TovraSettings settings = state::default_settings();
  settings.provider_route = true;
  settings.routing_profile = "provider";
  return settings;
}

// The builder takes the raw as a start hands it over: parsed once, then
// taken apart into the configuration.
json::Value build_or_abort(const state::TovraServer& server, json::Value raw, const state::TovraSettings& settings) {
  auto config = coreconfig::build_sing_box_config(server, std::move(raw), settings, "/var/lib/tovra", server.address,
                                                  std::nullopt, std::string("00000000-0000-4000-8000-000000000000"));
  if (!config) die("build failed: " + config.error().message);
  return std::move(*config);
}

// The measure the build is set beside: one parse of the provider's document.
void BM_ParseProviderDocument(benchmark::State& st) {
  for (auto _ : st) {
    auto doc = json::parse(document_text());
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * document_text().size()));
}

// The build from the stored server, as a start makes it: the raw's tree with
// the shared document, then the configuration, and its tree freed.
void BM_BuildSingBoxConfig(benchmark::State& st) {
  const state::TovraServer& server = provider_server();
  const state::TovraSettings settings = provider_settings();
  for (auto _ : st) {
    json::Value config = build_or_abort(server, state::server_raw_tree(server), settings);
    benchmark::DoNotOptimize(config);
  }
}

// The build and the text the runtime writes to the core's file.
void BM_BuildAndWriteSingBoxConfig(benchmark::State& st) {
  const state::TovraServer& server = provider_server();
  const state::TovraSettings settings = provider_settings();
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string text = json::to_indented(build_or_abort(server, state::server_raw_tree(server), settings));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.counters["config_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ParseProviderDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildSingBoxConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndWriteSingBoxConfig)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string config_out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--config_out=")) {
      config_out = arg.substr(13);
    } else {
      std::fprintf(stderr, "coreconfig_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!config_out.empty()) {
    std::ofstream out(config_out, std::ios::binary | std::ios::trunc);
    out << json::to_indented(build_or_abort(provider_server(), state::server_raw_tree(provider_server()), provider_settings()))
        << '\n';
    if (!out) die("cannot write " + config_out);
  }

  bench::TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nprovider document: %zu outbounds, %zu route rules, %.1f MiB; server %s\n", kOutbounds, kRules,
              static_cast<double>(document_text().size()) / (1024.0 * 1024.0),
              g_whole_document_imported ? "imported from the whole document"
                                        : "imported from its own outbound, the whole document shared with it "
                                          "(the whole is over the import's text limit)");
  const auto parse = reporter.ms.find("BM_ParseProviderDocument");
  if (parse != reporter.ms.end()) {
    std::printf("%-40s %8.2f ms (%.2f MiB of text)\n", "one parse of the provider document:", parse->second,
                static_cast<double>(document_text().size()) / (1024.0 * 1024.0));
  }
  if (auto it = reporter.ms.find("BM_BuildSingBoxConfig"); it != reporter.ms.end()) {
    std::printf("%-40s %8.2f ms per build from the stored server", "sing-box configuration build:", it->second);
    if (parse != reporter.ms.end() && parse->second > 0) {
      std::printf(", %.2f times one parse (aim: under 1)", it->second / parse->second);
    }
    std::printf("\n");
  }
  if (auto it = reporter.ms.find("BM_BuildAndWriteSingBoxConfig"); it != reporter.ms.end()) {
    std::printf("%-40s %8.2f ms per build\n", "build and indented text:", it->second);
  }
  benchmark::Shutdown();
  return 0;
}
