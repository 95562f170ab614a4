// Hostile inputs stay bounded: deep nesting, alias expansion and huge lines
// come back as an ordinary outcome (nothing imported from the hostile part),
// never as a crash or a runaway. Times are the benchmarks' business.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "desktop/servers/config_import.h"
#include "desktop/servers/share_link.h"

namespace tovra::servers {
namespace {

constexpr std::size_t kDeep = 100000;

// The checks at the end of the first test repeat this link's scheme and host, so they have to
// change together with it.
const std::string kLink =
    "vless://0b6c1d52-aaaa-4bbb-8ccc-123456789abc@edge.example.net:443?security=tls&sni=edge.example.net#Edge";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Deterministic characters of the base64 alphabet.
std::string base64_garbage(std::size_t size) {
  // The fixed start value gives the same text on each run, so a failure can be repeated. The
  // character comes from the high bits because the low bits of such a generator repeat quickly,
  // and the remainder by 64 keeps the index off the array's closing NUL.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, 'A');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (char& c : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = kAlphabet[(state >> 33) % 64];
  }
  return out;
}

// Nine levels of ten aliases each: a billion "x" once expanded.
std::string alias_bomb() {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line names the level before it ten times, so a1 stands for 100 items and a2 for 1,000,
  // while the text grows by only one short line per level.
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    doc += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) doc += (i ? ", " : "") + prev;
    doc += "]\n";
  }
  // The proxies list refers to the top level, which puts the whole chain in the way of an importer
  // that reads the list.
  return doc + "proxies:\n  - *a9\n";
}

struct Case {
  const char* label;
  // A function rather than a string, so each large text is built only when its case runs and is
  // gone before the next one.
  std::function<std::string()> text;
  std::size_t servers;  // all from the trailing share link, when there is one
};

TEST(ImportLimits, HostileTextsImportOnlyWhatIsSound) {
  // Several shapes come twice, alone and with a link after them, to show that the bad part doesn't
  // swallow what follows. In the last pair the garbage is shortened by the link and one newline,
  // so the text is still exactly 8 MiB (8,388,608 bytes).
  const Case cases[] = {
      {"open JSON arrays", [] { return repeat("[", kDeep); }, 0},
      {"closed JSON arrays", [] { return repeat("[", kDeep) + repeat("]", kDeep); }, 0},
      {"deep JSON under proxies", [] { return "{\"proxies\":" + repeat("[", kDeep) + repeat("]", kDeep) + "}"; }, 0},
      {"open JSON arrays, then a link", [] { return repeat("[", kDeep) + "\n" + kLink; }, 1},
      {"deep YAML flow", [] { return "proxies:\n  - " + repeat("[", kDeep) + repeat("]", kDeep) + "\n"; }, 0},
      {"deep YAML flow mappings", [] { return "proxies:\n  - " + repeat("{a: ", kDeep) + repeat("}", kDeep) + "\n"; },
       0},
      {"deep YAML block", [] { return "proxies:\n  " + repeat("- ", kDeep) + "x\n"; }, 0},
      {"deep YAML flow, then a link",
       [] { return "proxies:\n  - " + repeat("[", kDeep) + repeat("]", kDeep) + "\n" + kLink + "\n"; }, 1},
      {"deep YAML block, then a link", [] { return "proxies:\n  " + repeat("- ", kDeep) + "x\n" + kLink + "\n"; }, 1},
      {"YAML alias bomb", [] { return alias_bomb(); }, 0},
      {"YAML alias bomb, then a link", [] { return alias_bomb() + kLink + "\n"; }, 1},
      {"8 MiB line of base64 garbage", [] { return base64_garbage(8u << 20); }, 0},
      {"8 MiB of base64 garbage and a link",
       [] { return base64_garbage((8u << 20) - kLink.size() - 1) + "\n" + kLink; }, 1},
      {"deep JSON inside a vmess link",
       [] { return "vmess://" + text::base64_encode("{\"add\":\"a.example\",\"port\":1,\"x\":" + repeat("[", kDeep)); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto list = import_config_text(c.text());
    // A text without a single server must still give a value, an empty list, and not an error.
    ASSERT_TRUE(list.has_value()) << list.error().message;
    // Stops the test on a wrong count, so element 0 below is read only when it exists.
    ASSERT_EQ(list->size(), c.servers);
    if (c.servers == 1) {
      // The number is the first one, so the hostile text before the link has used none up.
      EXPECT_EQ((*list)[0].id, "srv-1");
      EXPECT_EQ((*list)[0].protocol, "vless");
      EXPECT_EQ((*list)[0].address, "edge.example.net");
    }
  }
}

TEST(ImportLimits, MebibyteLinksParseOrAreRefusedWhole) {
  const std::string path(1u << 20, 'p');
  struct LinkCase {
    const char* label;
    std::string link;
    bool parses;
  };
  // The port list repeats 4 bytes 262,144 times, which makes it 1 MiB like the other long parts.
  const LinkCase cases[] = {
      {"vless with a long path", "vless://u@h.example.net:443?type=ws&path=%2F" + path + "#Long", true},
      {"vless with a long name", "vless://u@h.example.net:443#" + path, true},
      {"vmess of base64 garbage", "vmess://" + base64_garbage(1u << 20), false},
      {"shadowsocks of base64 garbage", "ss://" + base64_garbage(1u << 20), false},
      {"hysteria2 with a long port list", "hysteria2://p@h.example.net:" + repeat("443,", 1u << 18) + "/", false},
      {"wireguard with a long body", "wg://" + base64_garbage(1u << 20) + "#x", false},
      {"unknown scheme", "https://h.example.net/" + path, false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = parse_share_link(c.link, 0);
    ASSERT_EQ(server.has_value(), c.parses);
    if (server) {
      // Kept in a local because `kept` is a pointer that is still used after the lookup.
      const json::Value raw = server->raw.parse();
      const std::string* kept = raw.get_string("_raw_link");
      ASSERT_NE(kept, nullptr);
      // Equal sizes show that the link was not cut short, and a failure prints two numbers instead
      // of a mebibyte of text.
      EXPECT_EQ(kept->size(), c.link.size());
      EXPECT_EQ(server->address, "h.example.net");
    }
    // The same link goes through the whole import too, where a refusal shows as an empty list and
    // not as an error.
    auto list = import_config_text(c.link);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.parses ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tovra::servers
