/*
 * Checks the two steps that bring a settings record up to date: migrate_settings, which returns
 * whether it changed the record, and normalize_settings, which migrates first and then trims,
 * folds case and resets bad ranges. Most tests take a record of the current versions, so that
 * migration adds no change of its own, set the fields under test and run one of the functions.
 * Many compare the whole record with an expected copy, which also catches a change to a field that
 * should have been left alone.
 */
#include "desktop/state/records/settings_migration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/state/records/settings_validation.h"

namespace tovra::state {
namespace {

// A record already in the current shape: migration must leave it alone.
TovraSettings current_settings() {
  TovraSettings s = default_settings();
  // The default record carries schema version 0, the oldest form. Without this line each test
  // would also see that migration, which switches allow_lan off.
  s.settings_schema_version = 3;
  s.settings_honesty_version = 2;
  return s;
}

// LAN sharing with complete credentials.
void share_lan(TovraSettings& s) {
  // All conditions for sharing are met here: authentication on, a user name and a password of 21
  // varied characters. A case that then loses allow_lan loses it through the one thing it changed.
  s.allow_lan = true;
  s.socks_auth_required = true;
  s.socks_username = "user";
  s.socks_password = "correct horse battery";
}

// One row of the table. Since expect edits a copy of the input, it names only the fields that
// migration has to change.
struct MigrationCase {
  const char* name;
  std::function<void(TovraSettings&)> setup;
  std::function<void(TovraSettings&)> expect;  // applied to the input to build the expected record
  // The value migrate_settings must return. It is false in the rows whose expect does nothing, so
  // a row with expected changes needs true.
  bool changed;
};

TEST(MigrateSettings, Table) {
  const std::vector<MigrationCase> cases = {
      {"current record", [](auto&) {}, [](auto&) {}, false},
      {"defaults are the oldest form",
       [](auto& s) {
         // Replaces the whole prepared record, versions included. The default already has honesty
         // version 2, which is why only the schema version is raised in the expected record.
         s = default_settings();
         s.allow_lan = true;
         s.tls_fragment_enabled = true;
         s.noises_enabled = true;
       },
       [](auto& s) {
         s.settings_schema_version = 3;
         s.allow_lan = false;
         s.tls_fragment_enabled = false;
         s.noises_enabled = false;
       },
       true},
      {"schema 0 switches LAN sharing off despite credentials",
       [](auto& s) {
         s.settings_schema_version = 0;
         s.allow_lan = true;
         s.socks_auth_required = true;
         s.socks_username = "u";
         s.socks_password = "p";
       },
       [](auto& s) {
         s.settings_schema_version = 3;
         s.allow_lan = false;
       },
       true},
      {"honesty 0 at schema 5",
       [](auto& s) {
         // The two versions are judged apart: schema 5 is above the current 3 and stays, while
         // honesty 0 is raised to 2 and noises_enabled goes off.
         s.settings_schema_version = 5;
         s.settings_honesty_version = 0;
         s.allow_lan = true;
         s.noises_enabled = true;
       },
       [](auto& s) {
         s.settings_honesty_version = 2;
         s.allow_lan = false;
         s.noises_enabled = false;
       },
       true},
      {"schema 1 honesty 5 keeps LAN sharing",
       [](auto& s) {
         // Schema 1 loses the fragment and noise switches but, unlike schema 0, keeps LAN sharing
         // when the credentials are good. Migrating it also sets honesty 5 back to 2, although a
         // record at schema 3 may keep a higher honesty version, as the row with 7 shows.
         s.settings_schema_version = 1;
         s.settings_honesty_version = 5;
         share_lan(s);
         s.tls_fragment_enabled = true;
         s.noises_enabled = true;
       },
       [](auto& s) {
         s.settings_schema_version = 3;
         s.settings_honesty_version = 2;
         s.tls_fragment_enabled = false;
         s.noises_enabled = false;
       },
       true},
      {"honesty 1 at schema 4 keeps the schema",
       [](auto& s) {
         // Honesty 1 alone is enough to switch tls_fragment_enabled off, yet it leaves sharing on,
         // and schema 4 is not lowered to 3.
         s.settings_schema_version = 4;
         s.settings_honesty_version = 1;
         s.tls_fragment_enabled = true;
         share_lan(s);
       },
       [](auto& s) {
         s.settings_honesty_version = 2;
         s.tls_fragment_enabled = false;
       },
       true},
      // A password below the floor, saved by an earlier version, stops
      // sharing; the password itself stays.
      {"LAN sharing with a short password",
       [](auto& s) {
         share_lan(s);
         s.socks_password = "hunter2";
       },
       [](auto& s) { s.allow_lan = false; }, true},
      {"LAN sharing with a password of one letter repeated",
       [](auto& s) {
         share_lan(s);
         // Length is not the reason for this refusal: sixteen characters are more than the
         // thirteen of "correct horse", which is accepted further down. The password fails for
         // repeating one letter.
         s.socks_password = std::string(16, 'z');
       },
       [](auto& s) { s.allow_lan = false; }, true},
      {"LAN sharing with a long enough password", [](auto& s) { share_lan(s); }, [](auto&) {}, false},
      {"LAN sharing off with a short password",
       [](auto& s) {
         // The password matters only while sharing is on. With allow_lan off the record counts as
         // current, and the weak password is neither reported nor cleared.
         share_lan(s);
         s.allow_lan = false;
         s.socks_password = "x";
       },
       [](auto&) {}, false},
      {"schema 3 honesty 7 is current",
       [](auto& s) {
         // A version above the current one is not lowered here, and tls_fragment_enabled stays
         // true because only an old version switches it off.
         s.settings_honesty_version = 7;
         s.tls_fragment_enabled = true;
       },
       [](auto&) {}, false},
      {"schema 2 with TCP ping",
       [](auto& s) {
         // Schema 2 is recent enough to keep tls_fragment_enabled; from this version only the TCP
         // ping method is replaced.
         s.settings_schema_version = 2;
         s.tls_fragment_enabled = true;
         // The last three bytes are U+3000, a wide blank. The method is recognised only if such
         // blanks are trimmed and case is ignored in the comparison.
         s.ping_method = " TCP\xE3\x80\x80";
       },
       [](auto& s) {
         s.settings_schema_version = 3;
         s.ping_method = "http_get";
       },
       true},
      {"schema 2 with another ping method", [](auto& s) {
         s.settings_schema_version = 2;
         // Once trimmed this is "tcpx", which is not "tcp", so the text stays with its blanks.
         // Only the version moves.
         s.ping_method = " tcpx ";
       },
       [](auto& s) { s.settings_schema_version = 3; }, true},
      {"schema 3 keeps tcp", [](auto& s) { s.ping_method = "tcp"; }, [](auto&) {}, false},
      {"retired switches",
       [](auto& s) {
         // These three are cleared even in a record whose versions are current, so the change does
         // not hang on a version number.
         s.kill_switch = true;
         s.lan_proxy = true;
         s.allow_hotspot_clients = true;
       },
       [](auto& s) {
         s.kill_switch = false;
         s.lan_proxy = false;
         s.allow_hotspot_clients = false;
       },
       true},
      {"blank routing profile",
       [](auto& s) {
         // The middle bytes are U+00A0, a no-break space, so the text counts as blank. Falling
         // back to "global" also clears provider_route and bypass_lan.
         s.routing_profile = " \xC2\xA0 ";
         s.provider_route = true;
         s.bypass_lan = true;
       },
       [](auto& s) {
         s.routing_profile = "global";
         s.provider_route = false;
         s.bypass_lan = false;
       },
       true},
      {"padded routing profile is not trimmed here",
       [](auto& s) {
         // Not blank, so migration keeps the text and provider_route with it. Trimming and
         // lower-casing belong to normalize_settings.
         s.routing_profile = " Provider ";
         s.provider_route = true;
       },
       [](auto&) {}, false},
      {"blank xUDP action and ping method",
       [](auto& s) {
         // Blank covers both forms: a lone tab here and an empty text on the next field. Each
         // field falls back to its own default.
         s.xudp_action = "\t";
         s.ping_method = "";
       },
       [](auto& s) {
         s.xudp_action = "proxy";
         s.ping_method = "http_get";
       },
       true},
  };
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = current_settings();
    c.setup(s);
    // Copied after setup, so that expect starts from the edited input and not from the plain
    // current record.
    TovraSettings expected = s;
    c.expect(expected);

    EXPECT_EQ(migrate_settings(s), c.changed);
    EXPECT_EQ(s, expected);
    // A migrated record is current: the write-back at start-up happens once.
    TovraSettings again = s;
    EXPECT_FALSE(migrate_settings(again));
    EXPECT_EQ(again, s);
  }
}

TEST(NormalizeSettings, TrimsAndLowerCasesEveryEnumeration) {
  // Pointers to members let one loop run the same check on each field, with a fresh record each
  // time. A new enumeration setting needs an entry here to be covered.
  const std::vector<std::string TovraSettings::*> fields = {
      &TovraSettings::connection_mode,    &TovraSettings::routing_profile, &TovraSettings::apps_mode,
      &TovraSettings::dns_strategy,       &TovraSettings::log_level,       &TovraSettings::ip_family,
      &TovraSettings::xudp_action,        &TovraSettings::ping_method,     &TovraSettings::ping_display_unit,
      &TovraSettings::ping_display_style, &TovraSettings::server_sort,     &TovraSettings::connect_button_mode,
      &TovraSettings::language,           &TovraSettings::view_mode,       &TovraSettings::theme,
  };
  for (auto field : fields) {
    TovraSettings s = current_settings();
    // The word stands for an unknown value: normalization cleans its form but does not replace it
    // with a default, so the trimmed text can be compared directly.
    s.*field = "\xE2\x80\x83 Fr\xC3\x89ost_X\xE3\x80\x80\n";  // U+2003 ... U+3000
    normalize_settings(s);
    SCOPED_TRACE(s.*field);
    // Only A-Z are folded: the two bytes of U+00C9 stay.
    EXPECT_EQ(s.*field, "fr\xC3\x89ost_x");
  }
}

TEST(NormalizeSettings, TrimsEveryFreeTextAndKeepsItsCase) {
  const std::vector<std::string TovraSettings::*> fields = {
      &TovraSettings::subscription_url,  &TovraSettings::health_check_url, &TovraSettings::ping_test_url,
      &TovraSettings::dns_primary,       &TovraSettings::dns_secondary,    &TovraSettings::remote_dns,
      &TovraSettings::local_dns,         &TovraSettings::tun_dns,          &TovraSettings::custom_user_agent,
      &TovraSettings::socks_username,    &TovraSettings::fragment_packets, &TovraSettings::noise_type,
  };
  for (auto field : fields) {
    TovraSettings s = current_settings();
    // The blank inside the text must survive along with the capitals; only the two ends are
    // trimmed.
    s.*field = "\xC2\x85\t Agent/1.0 X\xE2\x80\xAF";  // U+0085 ... U+202F
    normalize_settings(s);
    EXPECT_EQ(s.*field, "Agent/1.0 X");
  }
  // The range texts are trimmed before they are tested.
  TovraSettings s = current_settings();
  s.fragment_length = " 10-20 ";
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, so an
  // unsplit 5 would become part of the \xA0 escape.
  s.fragment_interval = "\xC2\xA0" "5";
  s.noise_packet = " 7 ";
  // Blanks around the hyphen are accepted by the range test and remain in the stored text; only
  // the outer ones go.
  s.noise_delay = " 1 - 2 ";
  normalize_settings(s);
  EXPECT_EQ(s.fragment_length, "10-20");
  EXPECT_EQ(s.fragment_interval, "5");
  EXPECT_EQ(s.noise_packet, "7");
  EXPECT_EQ(s.noise_delay, "1 - 2");
}

TEST(NormalizeSettings, LeavesUnlistedValuesAlone) {
  TovraSettings s = current_settings();
  // The server id and the password keep their outer blanks, since trimming them would change what
  // they match.
  s.selected_server_id = "  Server-1 ";
  s.socks_password = "  Pass ";
  s.follow_provider_theme = true;
  s.proxy_port = 80;  // left for validation to refuse
  s.tun_mtu = 1;
  s.mux_concurrency = -3;
  s.last_subscription_update_ms = 42;
  s.block_quic = true;
  s.dns_hijack = false;
  s.premium_route_rules = {json::Value("  Rule ")};
  // Already trimmed and in lower case, an unknown mode passes through unchanged instead of falling
  // back to "tun".
  s.connection_mode = "bogus";
  TovraSettings expected = s;
  normalize_settings(s);
  EXPECT_EQ(s, expected);
}

TEST(NormalizeSettings, AppRules) {
  struct Case {
    AppRule input;
    AppRule expected;
  };
  // Name, path and mode are trimmed and the mode is lower-cased, while the fourth member keeps
  // even its blanks, as " src " shows. Quotes are stripped from either end of the path without
  // having to pair up: two leading ones go in rule A and a single trailing one in B. Quotes in the
  // middle of D stay.
  const std::vector<Case> cases = {
      {{" Browser ", R"(  "C:\Program Files\App\app.exe"  )", " PROXY ", " src "},
       {"Browser", R"(C:\Program Files\App\app.exe)", "proxy", " src "}},
      {{"A", R"(""C:\a.exe)", "Direct", std::nullopt}, {"A", R"(C:\a.exe)", "direct", std::nullopt}},
      {{"B", R"(C:\b.exe")", "block", std::nullopt}, {"B", R"(C:\b.exe)", "block", std::nullopt}},
      // Blanks just inside the quotes go too, so the matched path is the
      // validated one.
      {{"C", "\" C:\\c.exe\xC2\xA0\"", "proxy", std::nullopt}, {"C", R"(C:\c.exe)", "proxy", std::nullopt}},
      {{"D", R"(C:\"odd".exe)", "proxy", std::nullopt}, {"D", R"(C:\"odd".exe)", "proxy", std::nullopt}},
      {{"E", R"( "" )", "proxy", std::nullopt}, {"E", "", "proxy", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.path);
    TovraSettings s = current_settings();
    s.app_rules = {c.input};
    normalize_settings(s);
    // A path of nothing but quotes becomes empty, yet its rule stays in the list.
    ASSERT_EQ(s.app_rules.size(), 1u);
    EXPECT_EQ(s.app_rules[0], c.expected);
  }
}

TEST(NormalizeSettings, RangeResets) {
  struct Case {
    std::string TovraSettings::*field;
    std::string input;
    std::string expected;
  };
  // A range is one whole number or a low-high pair, and a refused text gives way to the field's
  // default. The limits differ by field: 0 is refused for fragment_length but kept for
  // fragment_interval, and noise_packet takes 65535 but not 65536. A reversed pair such as 300-200
  // and a fraction such as 1.5 are refused too.
  const std::vector<Case> cases = {
      {&TovraSettings::fragment_length, "0", "100-200"},
      {&TovraSettings::fragment_length, "2000", "100-200"},
      {&TovraSettings::fragment_length, "abc", "100-200"},
      {&TovraSettings::fragment_length, "1500", "1500"},
      {&TovraSettings::fragment_length, "300-200", "100-200"},
      {&TovraSettings::fragment_interval, "0", "0"},
      {&TovraSettings::fragment_interval, "60001", "10-20"},
      {&TovraSettings::fragment_interval, "", "10-20"},
      {&TovraSettings::noise_packet, "65536", "50-100"},
      {&TovraSettings::noise_packet, "65535", "65535"},
      {&TovraSettings::noise_packet, "0", "50-100"},
      {&TovraSettings::noise_delay, "0-60000", "0-60000"},
      {&TovraSettings::noise_delay, "1.5", "10-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TovraSettings s = current_settings();
    // "1-2" is valid for all four fields and differs from each of their defaults, so a reset that
    // hit a neighbouring field would show in the comparison.
    s.fragment_length = "1-2";
    s.fragment_interval = "1-2";
    s.noise_packet = "1-2";
    s.noise_delay = "1-2";
    TovraSettings expected = s;
    s.*c.field = c.input;
    expected.*c.field = c.expected;
    normalize_settings(s);
    EXPECT_EQ(s, expected);
  }
}

TEST(NormalizeSettings, LanSharingNeedsCompleteCredentials) {
  struct Case {
    const char* name;
    bool auth_required;
    std::string username;
    std::string password;
    bool allow_lan_after;
  };
  // Each row after the first breaks one condition. Twelve blanks or twelve equal letters fail,
  // while "correct horse" passes with a blank inside it.
  const std::vector<Case> cases = {
      {"complete", true, "user", "correct horse", true},
      {"password of twelve blanks", true, "user", std::string(12, ' '), false},
      {"password of twelve of one letter", true, "user", std::string(12, 'x'), false},
      {"empty password", true, "user", "", false},
      {"password too short to stand guessing", true, "user", "hunter2", false},
      {"blank user name", true, " \t ", "correct horse", false},
      {"authentication off", false, "user", "correct horse", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = current_settings();
    s.allow_lan = true;
    s.socks_auth_required = c.auth_required;
    s.socks_username = c.username;
    s.socks_password = c.password;
    normalize_settings(s);
    EXPECT_EQ(s.allow_lan, c.allow_lan_after);
    // Refusing to share must not touch the password: it is neither trimmed nor cleared, so the
    // user can still correct it.
    EXPECT_EQ(s.socks_password, c.password);
  }
}

TEST(NormalizeSettings, MigratesFirst) {
  TovraSettings s = default_settings();
  s.kill_switch = true;
  s.allow_lan = true;
  s.socks_auth_required = true;
  s.socks_username = "u";
  s.socks_password = "p";
  // Migration sees a text that is not blank and therefore leaves provider_route on; the later
  // trimming and folding turn the text into "provider". The record starts at schema 0, so both
  // steps have work to do.
  s.routing_profile = " Provider ";
  s.provider_route = true;
  s.theme = "Frost";
  normalize_settings(s);
  EXPECT_EQ(s.settings_schema_version, 3u);
  EXPECT_FALSE(s.kill_switch);
  EXPECT_FALSE(s.allow_lan);  // the oldest form loses LAN sharing
  EXPECT_EQ(s.routing_profile, "provider");
  EXPECT_TRUE(s.provider_route);
  EXPECT_EQ(s.theme, "frost");
  EXPECT_TRUE(validate_settings(s));
}

TEST(NormalizeSettings, IsIdempotent) {
  TovraSettings s = default_settings();
  s.connection_mode = " PROXY ";
  // The path needs three rounds within one call: blanks outside the quotes, the quotes, then the
  // blanks inside them. If one were left over, the second call would change the record again.
  s.app_rules = {{" A ", R"( " C:\a.exe " )", " Proxy ", std::nullopt}};
  s.noise_packet = "0";
  s.dns_primary = " 1.1.1.1 ";
  normalize_settings(s);
  TovraSettings once = s;
  normalize_settings(s);
  EXPECT_EQ(s, once);
}

}  // namespace
}  // namespace tovra::state
