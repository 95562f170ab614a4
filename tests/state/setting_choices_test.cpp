/*
 * Checks how the texts stored in TovraSettings map to enum values and back. The first test runs
 * the round trip over the choice tables themselves; the others put a text straight into a settings
 * record, without normalising it, and ask a reader what it makes of it. A text outside a reader's
 * own choices must give no value rather than a default or a near match. The tests share no state,
 * as each record is built where it is used.
 */
#include "desktop/state/records/setting_choices.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/state/records/settings.h"

namespace tovra::state {
namespace {

TEST(SettingChoices, EveryValueHasOneStoredTextAndOnlyThatTextReadsAsIt) {
  for (ConnectionMode mode : kConnectionModeChoices.values) {
    SCOPED_TRACE(text_of(mode));
    // An empty optional never equals a plain value, so a text the parser does not know fails here
    // just as a wrong value does.
    EXPECT_EQ(connection_mode_of(text_of(mode)), mode);
  }
  for (PingMethod method : kPingMethodChoices.values) {
    SCOPED_TRACE(text_of(method));
    EXPECT_EQ(ping_method_of(text_of(method)), method);
  }
  // Exact texts only: what normalisation has not trimmed and lowered yet is
  // no choice.
  for (const char* text : {"TUN", " tun", "tun ", "", "system"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(connection_mode_of(text), std::nullopt);
  }
  EXPECT_EQ(ping_method_of("HTTP_GET"), std::nullopt);
}

TEST(SettingChoices, AnUnknownModeIsNeitherTunNorProxy) {
  TovraSettings s;
  EXPECT_TRUE(is_tun_mode(s));  // the default
  s.connection_mode = "proxy";
  EXPECT_FALSE(is_tun_mode(s));
  EXPECT_EQ(connection_mode(s), ConnectionMode::proxy);
  // One capital letter is enough to leave the mode unread, so "not tun" must not be taken to mean
  // proxy: both questions get a no for this record.
  s.connection_mode = "Tun";
  EXPECT_FALSE(is_tun_mode(s));
  EXPECT_NE(connection_mode(s), ConnectionMode::proxy);
}

TEST(SettingChoices, EachReaderReadsItsOwnSettingsTextsAndNothingElse) {
  // Per reader: a text of its choices with the value, and texts that are no
  // choice (another setting's, a case or blank not normalised yet, empty).
  struct Case {
    const char* name;
    // Naming the field by a pointer to member lets one loop fill string fields of different
    // settings.
    std::string TovraSettings::*field;
    std::function<std::optional<std::string_view>(const TovraSettings&)> read;
    const char* text;
    std::optional<std::string_view> expected;
  };
  // The readers return different enum types; turning the result back into its text gives them one
  // signature that fits the table. The inner lambda holds a copy of the reader, so it stays usable
  // after this call returns.
  const auto reading = [](auto reader) {
    return [reader](const TovraSettings& s) -> std::optional<std::string_view> {
      const auto value = reader(s);
      return value ? std::optional(text_of(*value)) : std::nullopt;
    };
  };
  const auto routing = reading([](const TovraSettings& s) { return routing_profile(s); });
  const auto xudp = reading([](const TovraSettings& s) { return xudp_action(s); });
  const auto family = reading([](const TovraSettings& s) { return ip_family(s); });
  const auto apps = reading([](const TovraSettings& s) { return apps_mode(s); });
  const auto theme_of = reading([](const TovraSettings& s) { return theme(s); });
  const Case cases[] = {
      {"provider profile", &TovraSettings::routing_profile, routing, "provider_custom", "provider_custom"},
      {"the probe's own profile", &TovraSettings::routing_profile, routing, "probe", std::nullopt},
      {"profile in upper case", &TovraSettings::routing_profile, routing, "Global", std::nullopt},
      {"xUDP reject", &TovraSettings::xudp_action, xudp, "reject", "reject"},
      {"xUDP cleared", &TovraSettings::xudp_action, xudp, "", std::nullopt},
      {"xUDP with a blank", &TovraSettings::xudp_action, xudp, "proxy ", std::nullopt},
      {"IP family auto", &TovraSettings::ip_family, family, "auto", "auto"},
      {"IP family v6 only", &TovraSettings::ip_family, family, "ipv6_only", "ipv6_only"},
      {"IP family as named in code", &TovraSettings::ip_family, family, "automatic", std::nullopt},
      {"apps vpn_selected", &TovraSettings::apps_mode, apps, "vpn_selected", "vpn_selected"},
      {"apps with a rule's mode", &TovraSettings::apps_mode, apps, "proxy", std::nullopt},
      {"renamed theme", &TovraSettings::theme, theme_of, "midnight", "midnight"},
      {"theme of the page only", &TovraSettings::theme, theme_of, "amoled2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraSettings s = default_settings();
    // For "xUDP with a blank" this stores "proxy " in xudp_action. The reader finds no such text
    // and gives nullopt, while the other fields keep their defaults.
    s.*c.field = c.text;
    EXPECT_EQ(c.read(s), c.expected);
  }
}

TEST(SettingChoices, OnlyTheTwoProviderProfilesAreTheProvidersProfile) {
  for (std::string_view text : kRoutingProfileChoices.texts) {
    SCOPED_TRACE(text);
    TovraSettings s = default_settings();
    s.routing_profile = std::string(text);
    // The two texts are spelled out here, so a profile added to the choices is expected not to be
    // the provider's until this line says otherwise.
    EXPECT_EQ(is_provider_profile(s), text == "provider" || text == "provider_custom");
  }
  for (const char* text : {"Provider", " provider", "provider_", ""}) {
    SCOPED_TRACE(text);
    TovraSettings s = default_settings();
    s.routing_profile = text;
    EXPECT_FALSE(is_provider_profile(s));
  }
}

}  // namespace
}  // namespace tovra::state
