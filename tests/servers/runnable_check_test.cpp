// Servers no current core can run are refused at import, with the reason,
// and the import reports every entry it left out.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "common/json/reader.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/messages.h"
#include "desktop/servers/runnable_check.h"
#include "desktop/servers/share_link.h"

namespace tovra::servers {
namespace {

constexpr const char* kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string reality(const std::string& key) {
  return R"({"type":"vless","uuid":"u","tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" + key +
         R"("}}})";
}

std::string shadowsocks(const std::string& method, const std::string& password) {
  return R"({"type":"shadowsocks","method":")" + method + R"(","password":")" + password + R"("})";
}

TEST(UnrunnableReason, NamesWhatNoCoreCanRun) {
  struct Case {
    const char* what;
    std::string raw;
    std::string reason;  // empty: runnable
  };
  const std::string key16 = "AAAAAAAAAAAAAAAAAAAAAA==";
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const Case cases[] = {
      {"a REALITY key", reality(kKey), ""},
      {"a placeholder REALITY key", reality("YOUR_PUBLIC_KEY"), std::string(msg::kRealityKeyInvalid)},
      {"an empty REALITY key", reality(""), std::string(msg::kRealityKeyInvalid)},
      {"a REALITY key of 31 bytes", reality(std::string(kKey).substr(0, 42)), std::string(msg::kRealityKeyInvalid)},
      {"no REALITY key at all", R"({"type":"vless","tls":{"enabled":true,"reality":{"enabled":true}}})",
       std::string(msg::kRealityKeyInvalid)},
      {"REALITY switched off", R"({"type":"vless","tls":{"enabled":true,"reality":{"enabled":false}}})", ""},
      {"2022 AES-128 with 16 bytes", shadowsocks("2022-blake3-aes-128-gcm", key16), ""},
      {"2022 AES-128 with 32 bytes", shadowsocks("2022-blake3-aes-128-gcm", key32),
       std::string(msg::kShadowsocks2022KeyLength)},
      {"2022 AES-256 with a user key too short", shadowsocks("2022-blake3-aes-256-gcm", key32 + ":" + key16),
       std::string(msg::kShadowsocks2022KeyLength)},
      {"2022 ChaCha20 with two keys", shadowsocks("2022-blake3-chacha20-poly1305", key32 + ":" + key32), ""},
      {"2022 with a plain password", shadowsocks("2022-blake3-aes-128-gcm", "secret"),
       std::string(msg::kShadowsocks2022KeyLength)},
      {"an upper-case AEAD method", shadowsocks("AES-256-GCM", "pw"), ""},
      {"a cipher no core has", shadowsocks("salsa20", "pw"), msg::shadowsocks_method_unknown("salsa20")},
      {"Vision", R"({"type":"vless","flow":"xtls-rprx-vision"})", ""},
      {"Vision for UDP 443", R"({"type":"vless","flow":"xtls-rprx-vision-udp443"})", ""},
      {"an obsolete XTLS flow", R"({"type":"vless","flow":"xtls-rprx-direct"})",
       msg::obsolete_xtls_flow("xtls-rprx-direct")},
      {"an obsolete XTLS flow in capitals", R"({"type":"VLESS","flow":"XTLS-RPRX-SPLICE"})",
       msg::obsolete_xtls_flow("xtls-rprx-splice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unrunnable_reason(parsed(c.raw)).value_or(""), c.reason);
  }
}

TEST(ImportReport, KeepsTheReasonOfEverySkippedEntry) {
  const std::string text = std::string("vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example.net:443?security=reality") +
                           "&pbk=" + kKey + "&sni=www.example.com#Good\n" +
                           "vless://b831381d-6324-4d53-ad4f-8cda48b30811@b.example.net:443?security=reality"
                           "&pbk=PLACEHOLDER&sni=www.example.com#Placeholder\n"
                           "nonsense://secret-token@c.example.net\n"
                           "ss://c2Fsc2EyMDpzZWNyZXQtcGFzcw@d.example.net:8388#Old\n";
  auto report = import_config_report(text);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->servers.size(), 1u);
  EXPECT_EQ(report->servers[0].name, "Good");
  EXPECT_EQ(report->servers[0].id, "srv-1");
  ASSERT_EQ(report->skipped.count, 3u);
  ASSERT_EQ(report->skipped.first.size(), 3u);
  EXPECT_EQ(report->skipped.first[0].entry, "line 3");
  EXPECT_EQ(report->skipped.first[1].entry, "Placeholder");
  EXPECT_EQ(report->skipped.first[1].reason, msg::kRealityKeyInvalid);
  EXPECT_EQ(report->skipped.first[2].entry, "Old");
  EXPECT_EQ(report->skipped.first[2].reason, msg::shadowsocks_method_unknown("salsa20"));
  for (const SkippedEntry& s : report->skipped.first) {
    EXPECT_EQ(s.reason.find("secret"), std::string::npos) << s.reason;
    EXPECT_EQ(s.entry.find("secret"), std::string::npos) << s.entry;
  }
  // The list-only function gives the same servers.
  auto servers = import_config_text(text);
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(*servers, report->servers);
}

// The import takes the refusal its share-link readers carried from the tree
// they built: it must be the one the stored text, read back, gives.
TEST(ImportReport, ACarriedRefusalIsTheOneTheStoredTextGives) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string links[] = {
      "vless://" + uuid + "@a.example.net:443?security=reality&pbk=" + kKey + "&sni=www.example.com#Good",
      "vless://" + uuid + "@a.example.net:443?security=reality&pbk=PLACEHOLDER&sni=www.example.com#BadKey",
      "vless://" + uuid + "@a.example.net:443?security=tls&flow=xtls-rprx-direct&sni=a.example.net#Flow",
      "vless://" + uuid + "@a.example.net:443?security=tls&sni=a.example.net&ech=name%2Budp%3A%2F%2F10.0.0.1#Ech",
      "ss://c2Fsc2EyMDpzZWNyZXQtcGFzcw@d.example.net:8388#Method",
      "ss://MjAyMi1ibGFrZTMtYWVzLTI1Ni1nY206c2hvcnQ@d.example.net:8388#Key2022",
      "hysteria2://secret@h.example.net:443/?obfs=salamander&sni=h.example.net#NoObfsPassword",
      "hysteria2://secret@h.example.net:443/?obfs=salamander&obfs-password=a-long-obfs-secret&sni=h.example.net#Hy2",
      "trojan://secret@t.example.net:443?security=tls&sni=t.example.net#Trojan",
  };
  std::size_t refused = 0;
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    // Read outside an import: nothing is carried, the text is read back.
    const std::optional<TovraServer> server = parse_share_link(link, 0);
    ASSERT_TRUE(server.has_value());
    const std::optional<std::string> expected = import_refusal(*server, server->raw.parse());
    auto report = import_config_report(link);
    ASSERT_TRUE(report.has_value());
    if (expected) {
      ++refused;
      EXPECT_TRUE(report->servers.empty());
      ASSERT_EQ(report->skipped.first.size(), 1u);
      EXPECT_EQ(report->skipped.first[0].reason, *expected);
    } else {
      EXPECT_EQ(report->servers.size(), 1u);
    }
  }
  // All but the good three are refused.
  EXPECT_EQ(refused, std::size(links) - 3);
}

// The refusal an import's read carries in the record holds while the
// record's outbound is the one that read built: a copy takes it, wherever
// it goes; an outbound set since is checked as it is.
TEST(ImportRefusal, TheCarriedRefusalHoldsOnlyForTheOutboundRead) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string bad_key =
      "vless://" + uuid + "@a.example.net:443?security=reality&pbk=PLACEHOLDER&sni=www.example.com#BadKey";
  const std::string good_key =
      "vless://" + uuid + "@a.example.net:443?security=reality&pbk=" + kKey + "&sni=www.example.com#Good";
  const LinkResult bad = read_share_link(bad_key, 0, ImportCheck::run);
  const LinkResult good = read_share_link(good_key, 1, ImportCheck::run);
  ASSERT_TRUE(bad.has_value());
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(bad->link_parse.checked);
  ASSERT_NE(bad->link_parse.refusal, nullptr);
  EXPECT_EQ(*bad->link_parse.refusal, msg::kRealityKeyInvalid);
  EXPECT_TRUE(good->link_parse.checked);
  EXPECT_EQ(good->link_parse.refusal, nullptr);
  // A reader that is no import runs no check.
  EXPECT_FALSE(read_share_link(bad_key, 0)->link_parse.checked);

  // A copy made on another thread, and read there, keeps the answer.
  std::optional<std::string> elsewhere;
  std::thread([&, copy = *bad] { elsewhere = server_import_refusal(copy); }).join();
  EXPECT_EQ(elsewhere.value_or(""), msg::kRealityKeyInvalid);

  struct Case {
    const char* what;
    const TovraServer& read;
    json::CompactValue raw;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      // The same outbound written anew: checked again, the same answer.
      {"bad outbound written anew", *bad, bad->raw.parse(), std::string(msg::kRealityKeyInvalid)},
      // Another outbound set in place of the one read: its own answer, not
      // the one carried.
      {"good outbound in a bad read", *bad, good->raw, std::nullopt},
      {"bad outbound in a good read", *good, bad->raw, std::string(msg::kRealityKeyInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TovraServer changed = c.read;
    changed.raw = c.raw;
    EXPECT_EQ(server_import_refusal(changed), c.refusal);
  }
}

}  // namespace
}  // namespace tovra::servers
