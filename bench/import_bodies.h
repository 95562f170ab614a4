#pragma once
// Subscription bodies the import benchmark reads, generated deterministically:
// share links of every supported kind at the lengths providers serve them
// (long percent-encoded names, Reality keys, XHTTP extras), the same list
// base64-wrapped, and a Clash YAML document with an anchor and merge keys.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/text.h"

namespace tovra::bench {

// splitmix64: the same sequence on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::string hex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digits);
    for (std::size_t i = 0; i < digits; ++i) out += kHex[next() & 15];
    return out;
  }
  std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }
  std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(next() & 0xff);
    return out;
  }
  // Base64 of 32 random bytes: a WireGuard or Shadowsocks 2022 key.
  std::string key() { return text::base64_encode(bytes(32)); }
  // A Reality public key: 43 characters of URL-safe base64.
  std::string reality_key() {
    std::string k = text::base64_encode(bytes(32));
    for (char& c : k) c = c == '+' ? '-' : c == '/' ? '_' : c;
    k.pop_back();
    return k;
  }
  std::string word(std::size_t min, std::size_t max) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    const std::size_t n = min + below(max - min + 1);
    for (std::size_t i = 0; i < n; ++i) out += kLetters[below(36)];
    return out;
  }

 private:
  std::uint64_t state_;
};

inline std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Place {
  const char* code;
  const char* country;
  const char* city;
};

// Names as Russian-speaking providers write them: flag, country, city.
inline const Place& place(Rng& rng) {
  static const Place kPlaces[] = {
      {"DE", "Германия", "Франкфурт"}, {"NL", "Нидерланды", "Амстердам"}, {"FI", "Финляндия", "Хельсинки"},
      {"SE", "Швеция", "Стокгольм"},   {"PL", "Польша", "Варшава"},       {"US", "США", "Нью-Йорк"},
      {"GB", "Британия", "Лондон"},     {"TR", "Турция", "Стамбул"},       {"JP", "Япония", "Токио"},
      {"LV", "Латвия", "Рига"},         {"EE", "Эстония", "Таллин"},       {"KZ", "Казахстан", "Алматы"},
  };
  return kPlaces[rng.below(sizeof kPlaces / sizeof kPlaces[0])];
}

inline std::string flag_of(const char* code) {
  std::string out;
  for (int i = 0; i < 2; ++i) text::append_utf8(out, U'\U0001F1E6' + static_cast<char32_t>(code[i] - 'A'));
  return out;
}

inline std::string server_name(Rng& rng, std::size_t i) {
  const Place& p = place(rng);
  static const char* const kTiers[] = {"Premium", "Стандарт", "YouTube без рекламы", "Игровой", "LTE обход"};
  return flag_of(p.code) + " " + p.country + " | " + p.city + " #" + std::to_string(i % 97 + 1) + " | " +
         kTiers[rng.below(5)];
}

inline std::string host(Rng& rng) {
  static const char* const kZones[] = {".example.net", ".example.com", ".cdn-edge.example.org", ".vpn.example.io"};
  return rng.word(6, 12) + "-" + std::to_string(rng.below(900) + 100) + kZones[rng.below(4)];
}

inline std::string ipv4(Rng& rng) {
  return std::to_string(rng.below(200) + 20) + "." + std::to_string(rng.below(256)) + "." +
         std::to_string(rng.below(256)) + "." + std::to_string(rng.below(254) + 1);
}

inline std::string fragment(Rng& rng, std::size_t i) { return "#" + percent_encode(server_name(rng, i)); }

inline std::string sni(Rng& rng) {
  static const char* const kSni[] = {"www.microsoft.com", "www.apple.com", "dl.google.com", "www.samsung.com",
                                     "addons.mozilla.org", "www.cloudflare.com"};
  return kSni[rng.below(6)];
}

// One share link; `kind` picks the family (the mix is in share_link_body).
inline std::string share_link(Rng& rng, std::size_t i, int kind) {
  const std::string h = host(rng);
  switch (kind) {
    case 0:  // VLESS Reality with Vision
      return "vless://" + rng.uuid() + "@" + ipv4(rng) +
             ":443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=" + sni(rng) +
             "&fp=chrome&pbk=" + rng.reality_key() + "&sid=" + rng.hex(16) + "&spx=%2F" + rng.word(4, 10) +
             "&type=tcp&headerType=none" + fragment(rng, i);
    case 1:  // VLESS WebSocket over TLS behind a CDN
      return "vless://" + rng.uuid() + "@" + h + ":443?encryption=none&security=tls&sni=" + h +
             "&fp=randomized&alpn=h2%2Chttp%2F1.1&type=ws&host=" + h + "&path=%2F" + rng.word(8, 16) +
             "%3Fed%3D2560" + fragment(rng, i);
    case 2:  // VLESS gRPC
      return "vless://" + rng.uuid() + "@" + h + ":443?encryption=none&security=tls&sni=" + h +
             "&fp=firefox&type=grpc&serviceName=" + rng.word(8, 14) + "&mode=gun&authority=" + h + fragment(rng, i);
    case 3:  // VLESS XHTTP with Reality and an extra object
      return "vless://" + rng.uuid() + "@" + ipv4(rng) + ":443?encryption=none&security=reality&sni=" + sni(rng) +
             "&fp=chrome&pbk=" + rng.reality_key() + "&sid=" + rng.hex(8) + "&type=xhttp&path=%2F" +
             rng.word(6, 12) + "&mode=auto&extra=" +
             percent_encode("{\"xPaddingBytes\":\"100-1000\",\"xmux\":{\"maxConcurrency\":\"16-32\","
                            "\"cMaxReuseTimes\":\"64-128\",\"hMaxRequestTimes\":\"600-900\"}}") +
             fragment(rng, i);
    case 4: {  // VMess: base64 of its JSON
      const std::string json = "{\"v\":\"2\",\"ps\":\"" + server_name(rng, i) + "\",\"add\":\"" + h +
                               "\",\"port\":\"443\",\"id\":\"" + rng.uuid() +
                               "\",\"aid\":\"0\",\"scy\":\"auto\",\"net\":\"ws\",\"type\":\"none\",\"host\":\"" + h +
                               "\",\"path\":\"/" + rng.word(6, 12) + "?ed=2048\",\"tls\":\"tls\",\"sni\":\"" + h +
                               "\",\"alpn\":\"h2,http/1.1\",\"fp\":\"chrome\"}";
      return "vmess://" + text::base64_encode(json);
    }
    case 5: {  // Shadowsocks SIP002, 2022 cipher, base64 user-info
      // URL-safe and unpadded, as SIP002 writes the user-info.
      std::string user = text::base64_encode("2022-blake3-aes-256-gcm:" + rng.key());
      while (!user.empty() && user.back() == '=') user.pop_back();
      for (char& c : user) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return "ss://" + user + "@" + ipv4(rng) + ":" + std::to_string(20000 + rng.below(40000)) +
             "?type=tcp" + fragment(rng, i);
    }
    case 6:  // Shadowsocks legacy: the whole server base64-encoded
      return "ss://" + text::base64_encode("chacha20-ietf-poly1305:" + rng.word(16, 24) + "@" + ipv4(rng) + ":" +
                                           std::to_string(8000 + rng.below(1000))) +
             fragment(rng, i);
    case 7:  // Trojan over WebSocket
      return "trojan://" + rng.word(24, 32) + "@" + h + ":443?security=tls&sni=" + h +
             "&type=ws&host=" + h + "&path=%2F" + rng.word(6, 12) + "&alpn=h2%2Chttp%2F1.1&fp=chrome" +
             fragment(rng, i);
    case 8:  // Hysteria 2 with obfuscation, sometimes a port list
      return "hysteria2://" + rng.word(20, 28) + "@" + h + (rng.below(4) == 0 ? ":443,20000-30000" : ":443") +
             "/?obfs=salamander&obfs-password=" + rng.word(16, 24) + "&sni=" + h + "&insecure=0&alpn=h3" +
             fragment(rng, i);
    case 9:  // TUIC v5
      return "tuic://" + rng.uuid() + ":" + rng.word(16, 24) + "@" + h +
             ":443?congestion_control=bbr&udp_relay_mode=native&alpn=h3&sni=" + h + "&zero_rtt=0" + fragment(rng, i);
    case 10:  // AnyTLS
      return "anytls://" + rng.word(20, 28) + "@" + h + ":443?sni=" + h + "&insecure=0" + fragment(rng, i);
    case 11:  // SOCKS5 with credentials
      return "socks5://" + rng.word(6, 10) + ":" + rng.word(10, 16) + "@" + ipv4(rng) + ":1080" + fragment(rng, i);
    case 12:  // HTTP proxy with credentials
      return "http://" + rng.word(6, 10) + ":" + rng.word(10, 16) + "@" + ipv4(rng) + ":8080" + fragment(rng, i);
    default: {  // WireGuard, or AmneziaWG with its parameters, field by field
      const bool awg = rng.below(2) == 0;
      std::string link = std::string(awg ? "awg://" : "wg://") + percent_encode(rng.key()) + "@" + ipv4(rng) +
                         ":51820?publickey=" + percent_encode(rng.key()) + "&address=10." +
                         std::to_string(rng.below(256)) + "." + std::to_string(rng.below(256)) +
                         ".2%2F32&allowedips=0.0.0.0%2F0%2C%3A%3A%2F0&mtu=1280&persistentkeepalive=25";
      if (awg) link += "&jc=4&jmin=40&jmax=70&s1=0&s2=0&h1=1&h2=2&h3=3&h4=4";
      return link + fragment(rng, i);
    }
  }
}

// The family of link number i: mostly VLESS Reality, as subscriptions are.
inline int link_kind(Rng& rng) {
  static constexpr int kWeights[] = {30, 10, 5, 5, 10, 8, 4, 8, 6, 4, 3, 2, 2, 3};
  std::size_t roll = rng.below(100);
  for (int k = 0; k < 14; ++k) {
    if (roll < static_cast<std::size_t>(kWeights[k])) return k;
    roll -= static_cast<std::size_t>(kWeights[k]);
  }
  return 0;
}

// `count` links, one per line, as a subscription body.
inline std::string share_link_body(std::size_t count) {
  Rng rng(20240601);
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += share_link(rng, i, link_kind(rng));
    body += '\n';
  }
  return body;
}

// The body base64-encoded as a whole, in lines of 76 characters.
inline std::string base64_wrapped(std::string_view body) {
  const std::string encoded = text::base64_encode(body);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 + 1);
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    out.append(encoded, at, 76);
    out += '\n';
  }
  return out;
}

inline std::string yaml_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A Clash document: settings, an anchor of shared options merged into every
// VLESS and Trojan entry, `count` proxies of mixed types (block and flow
// style), a group listing them all and a few rules.
inline std::string clash_document(std::size_t count) {
  Rng rng(777);
  std::string doc =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "x-shared: &shared\n  udp: true\n  skip-cert-verify: false\n  client-fingerprint: chrome\n"
      "dns:\n  enable: true\n  nameserver:\n    - https://1.1.1.1/dns-query\n    - tls://8.8.8.8\n"
      "proxies:\n";
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = server_name(rng, i) + " " + std::to_string(i);
    const std::string h = host(rng);
    switch (rng.below(6)) {
      case 0:
      case 1:
        doc += "  - name: " + yaml_quoted(name) + "\n    <<: *shared\n    type: vless\n    server: " + ipv4(rng) +
               "\n    port: 443\n    uuid: " + rng.uuid() +
               "\n    network: tcp\n    tls: true\n    flow: xtls-rprx-vision\n    servername: " + sni(rng) +
               "\n    reality-opts:\n      public-key: " + rng.reality_key() + "\n      short-id: " + rng.hex(8) +
               "\n";
        break;
      case 2:
        doc += "  - name: " + yaml_quoted(name) + "\n    <<: *shared\n    type: vmess\n    server: " + h +
               "\n    port: 443\n    uuid: " + rng.uuid() +
               "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /" +
               rng.word(6, 12) + "\n      headers:\n        Host: " + h + "\n";
        break;
      case 3:
        doc += "  - {name: " + yaml_quoted(name) + ", type: ss, server: " + ipv4(rng) +
               ", port: " + std::to_string(20000 + rng.below(40000)) +
               ", cipher: 2022-blake3-aes-256-gcm, password: \"" + rng.key() + "\", udp: true}\n";
        break;
      case 4:
        doc += "  - name: " + yaml_quoted(name) + "\n    type: hysteria2\n    server: " + h +
               "\n    port: 443\n    password: " + rng.word(20, 28) +
               "\n    obfs: salamander\n    obfs-password: " + rng.word(16, 24) + "\n    sni: " + h +
               "\n    alpn:\n      - h3\n";
        break;
      default:
        doc += "  - name: " + yaml_quoted(name) + "\n    <<: *shared\n    type: trojan\n    server: " + h +
               "\n    port: 443\n    password: " + rng.word(24, 32) + "\n    sni: " + h +
               "\n    network: grpc\n    grpc-opts:\n      grpc-service-name: " + rng.word(8, 14) + "\n";
        break;
    }
    names.push_back(std::move(name));
  }
  doc += "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies:\n";
  for (const std::string& n : names) doc += "      - " + yaml_quoted(n) + "\n";
  doc += "rules:\n  - DOMAIN-SUFFIX,google.com,PROXY\n  - GEOIP,RU,DIRECT\n  - MATCH,PROXY\n";
  return doc;
}

}  // namespace tovra::bench
