#include "desktop/state/setting_choices.h"

#include <gtest/gtest.h>

#include "desktop/state/settings.h"

namespace tovra::state {
namespace {

TEST(SettingChoices, EveryValueHasOneStoredTextAndOnlyThatTextReadsAsIt) {
  for (ConnectionMode mode : kConnectionModeChoices.values) {
    SCOPED_TRACE(text_of(mode));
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
  s.connection_mode = "Tun";
  EXPECT_FALSE(is_tun_mode(s));
  EXPECT_NE(connection_mode(s), ConnectionMode::proxy);
}

}  // namespace
}  // namespace tovra::state
