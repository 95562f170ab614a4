// The texts made of a core's failure output: the diagnosis of sing-box's
// error output, the XHTTP probe message and the first error line of a check.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/runtime/cores/core_failure.h"
#include "desktop/runtime/messages.h"

namespace tovra::runtime {
namespace {

// Numbers the lines from 1 and ends each with a line feed, the last one too, so a test that
// compares against lines joined without a final feed has to drop it. A count of zero gives an
// empty text.
std::string numbered_lines(int count, const std::string& prefix) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

// The output is judged as a whole, not line by line: in the first case the denial stands on the
// line before the one that names the TUN interface, and the two together give the administrator
// explanation.
TEST(DiagnoseCoreFailure, KnownFailuresGetTheirExplanationWhateverTheLineOrder) {
  struct Case {
    std::string output;
    std::string_view message;
  };
  // The table below holds views, so this text is kept in a named string that outlives them; a view
  // of a temporary string would dangle by the time the loop reads it.
  const std::string tun_refused = msg::tun_needs_elevation();
  // The first two outputs both contain "Access is denied.", yet the second must get the cache file
  // explanation, so the denial alone does not decide the message. The last one has terminal
  // colours around FATAL and must still be recognised.
  const Case cases[] = {
      {"Access is denied.\nFATAL start service: configure tun interface: x\n", tun_refused},
      {"FATAL initialize cache-file: open cache.db: Access is denied.", msg::kCacheFileDenied},
      {"FATAL decode config: inbounds[0].inet4_address is removed", msg::kDeprecatedTunFields},
      {"tun-address-x", msg::kDeprecatedTunFields},
      {"FATAL legacy special outbounds are deprecated", msg::kLegacySpecialOutbounds},
      {"\x1b[31mFATAL\x1b[0m[0000] initialize endpoint[0]: WireGuard is not included in this build, rebuild with "
       "-tags with_wireguard",
       msg::kSingBoxWithoutWireGuard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(diagnose_core_failure(c.output), c.message);
  }
  // The tests are case-sensitive: a lower-case "access is denied" is not the
  // administrator case.
  EXPECT_EQ(diagnose_core_failure("configure tun interface: access is denied"),
            "configure tun interface: access is denied");
}

// A sing-box run that refused its configuration before it started anything
// reads as its check's refusal; one that got further is not a refusal.
TEST(DiagnoseCoreFailure, ARunsRefusalReadsAsItsChecks) {
  // The name only labels a failing case. An empty diagnosis means the run got past its
  // configuration, so its output must not be reported as a refusal. In the second case just the
  // "create service: " wrapper goes: the warning line before it and the "FATAL[0000] " in front of
  // it stay.
  const struct {
    const char* name;
    std::string run_output;
    std::optional<std::string> diagnosis;
  } cases[] = {
      {"the file cannot be decoded",
       "\x1b[31mFATAL\x1b[0m[0000] decode config at c.json: outbounds[0]: unknown outbound type: bogus\n",
       "FATAL[0000] decode config at c.json: outbounds[0]: unknown outbound type: bogus"},
      {"the service cannot be built (the check's own words lack the wrapper)",
       "WARN[0000] a deprecation\nFATAL[0000] create service: initialize outbound[0]: unknown method: nope\n",
       "WARN[0000] a deprecation\nFATAL[0000] initialize outbound[0]: unknown method: nope"},
      {"a known failure keeps its explanation",
       "FATAL[0000] create service: legacy special outbounds are deprecated\n",
       std::string(msg::kLegacySpecialOutbounds)},
      {"the service was built, its start failed",
       "ERROR[0000] network: missing default interface\nFATAL[0000] start service: default outbound not found: x\n",
       std::nullopt},
      {"the TUN device was refused",
       "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: permission denied\n",
       std::nullopt},
      {"no FATAL line", "INFO[0000] sing-box started\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares presence as well as text, so a diagnosis for a run that was no refusal fails here,
    // and so does a missing one.
    EXPECT_EQ(diagnose_run_refusal(c.run_output), c.diagnosis);
  }
}

TEST(DiagnoseCoreFailure, APanicGivesItsOwnLineCutAt900Characters) {
  // The line is 7 + 1000 = 1007 characters long, so the cut to 900 leaves "panic: " and 893
  // letters. The lines around it must not appear in the result.
  const std::string long_panic = "panic: " + std::string(1000, 'p');
  const std::string text = "starting\ngoroutine 1\n" + long_panic + "\nmore";
  const std::string got = diagnose_core_failure(text);
  EXPECT_EQ(got, long_panic.substr(0, 900));
}

TEST(DiagnoseCoreFailure, OtherOutputKeepsEighteenLinesAndSixteenHundredCharacters) {
  std::string first18 = numbered_lines(18, "line ");
  first18.pop_back();  // joined with "\n", no line feed after the last
  EXPECT_EQ(diagnose_core_failure(numbered_lines(30, "line ")), first18);
  const std::string wide(100, 'w');
  std::string many;
  // Eighteen lines of 100 characters joined by 17 line feeds make 1817, so the line limit is met
  // but the character limit still cuts the text to 1600. The carriage returns are looked for
  // separately, because the size would be 1600 with them too.
  for (int i = 0; i < 18; ++i) many += wide + "\r\n";
  const std::string got = diagnose_core_failure(many);
  EXPECT_EQ(got.size(), 1600u);
  EXPECT_EQ(got.find('\r'), std::string::npos);
}

TEST(DiagnoseCoreFailure, EscapesAreRemovedAndACutNeverSplitsACharacter) {
  EXPECT_EQ(diagnose_core_failure("\x1b[31mFATAL\x1b[0m[0000] decode config"), "FATAL[0000] decode config");
  // A lone ESC stays; an unterminated sequence runs to the end.
  EXPECT_EQ(strip_terminal_escapes("a\x1bxb\x1b[12"), "a\x1bxb");
  // 1600 two-byte characters in one line: the cut counts characters.
  std::string cyrillic;
  // The 1700 letters take 3400 bytes. Keeping 1600 characters leaves 3200 bytes, whereas a limit
  // counted in bytes would leave 1600.
  for (int i = 0; i < 1700; ++i) cyrillic += "\xd0\xb6";
  EXPECT_EQ(diagnose_core_failure(cyrillic).size(), 3200u);
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(diagnose_core_failure(std::string("bad \xff byte")), "bad \xef\xbf\xbd byte");
}

// The marker is found in either letter case and the category ends at the first space, so "HTTP-405
// method not allowed" is told as HTTP 405. A closing full stop is dropped; a category of nothing
// but dots, or a repeated marker, falls back to "data-plane".
TEST(XhttpProbeFailureMessage, CategoryComesFromTheMarkerOrDefaults) {
  const std::string suffix(msg::kXhttpProbeSuffix);
  // Pins the length of the shared ending, since the cases below build their expected texts from
  // the same constant and would not notice a change to it.
  EXPECT_EQ(suffix.size(), 105u);
  struct Case {
    std::string error;
    std::string message;
  };
  const Case cases[] = {
      {"probe failed; Xray runtime category: HTTP-405 method not allowed",
       "XHTTP endpoint was rejected by the provider server or reverse proxy (HTTP 405)." + suffix},
      {"xray runtime category: http-400", "XHTTP endpoint was rejected by the provider server or reverse proxy (HTTP 400)." + suffix},
      {"xray runtime category: timeout.", "XHTTP data-plane probe failed (timeout)." + suffix},
      {"no marker here", "XHTTP data-plane probe failed (data-plane)." + suffix},
      {"xray runtime category: ...", "XHTTP data-plane probe failed (data-plane)." + suffix},
      {"xray runtime category: xray runtime category: tls", "XHTTP data-plane probe failed (data-plane)." + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(xhttp_probe_failure_message(c.error), c.message);
  }
}

// Xray's own first error lines (as the pinned Xray writes them), each told
// by what failed; a line no class fits is kept as it is.
TEST(XrayRefusalMessage, SaysWhatFailedOrKeepsXraysLine) {
  // Xray chains its error steps with " > ". A recognised failure drops this opening and the steps
  // that only lead to the cause, while an unrecognised one keeps the line whole, this opening
  // included.
  const std::string start = "Failed to start: main: failed to load config files: [c.json] > ";
  struct Case {
    std::string line;
    std::string message;
  };
  // An empty line gives the bare sentence, without the colon that would otherwise introduce Xray's
  // text.
  const Case cases[] = {
      {start + "infra/conf: failed to build outbound config with tag  > infra/conf: failed to build stream settings "
               "for outbound detour > infra/conf: Failed to build XHTTP config. > infra/conf: unsupported mode: bogus",
       "XHTTP configuration is invalid: unsupported mode: bogus"},
      {start + "infra/conf: failed to build stream settings for outbound detour > infra/conf: Failed to build REALITY "
               "config. > infra/conf: invalid \"password\": bad",
       "REALITY configuration is invalid: invalid \"password\": bad"},
      // A provider's routing rule that needs a data file Xray does not have
      // says so, whatever transport the server uses.
      {start + "infra/conf: failed to build routing configuration > infra/conf: invalid field rule > infra/conf: "
               "failed to parse domain rule: geosite:cn > infra/conf: failed to load geosite: CN > infra/conf: failed "
               "to open file: geosite.dat > open /opt/xray/geosite.dat: no such file or directory",
       "Xray could not load the geosite data of the routing rules: open /opt/xray/geosite.dat: no such file or "
       "directory"},
      {start + "infra/conf: failed to build routing configuration > infra/conf: invalid field rule > infra/conf: "
               "failed to load GeoIP: ru > infra/conf: failed to open file: geoip.dat > open /opt/xray/geoip.dat: no "
               "such file or directory",
       "Xray could not load the geoip data of the routing rules: open /opt/xray/geoip.dat: no such file or directory"},
      // Xray 26.7 names the file in a middle step of the chain.
      {start + "infra/conf: failed to build routing configuration > infra/conf: invalid field rule > "
               "common/geodata: illegal domain rule: geosite:cn > common/geodata: failed to check code CN from "
               "geosite.dat > EOF",
       "Xray could not load the geosite data of the routing rules: failed to check code CN from geosite.dat > EOF"},
      {start + "infra/conf/serial: failed to decode config > unexpected EOF",
       "Xray configuration is invalid: " + start + "infra/conf/serial: failed to decode config > unexpected EOF"},
      {"", "Xray configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(xray_refusal_message(c.line), c.message);
  }
}

TEST(FirstErrorLine, PicksTheFirstReportingLineElseTheLastLine) {
  // Both of the last two lines report an error, and the earlier one wins over "next error"; the
  // version lines before them are passed over.
  EXPECT_EQ(first_error_line("Xray 1.0\nA platform.\nFailed to start: bad port\nnext error\n"),
            "Failed to start: bad port");
  EXPECT_EQ(first_error_line("\x1b[31mFATAL\x1b[0m[0000] decode config\n"), "FATAL[0000] decode config");
  // With no reporting line the last line that is not empty is taken, so the blank line at the end
  // does not count.
  EXPECT_EQ(first_error_line("one\ntwo\n\n"), "two");
  EXPECT_EQ(first_error_line(""), "");
  // The line has 7 + 800 = 807 characters and is cut to 500.
  EXPECT_EQ(first_error_line("error: " + std::string(800, 'e')).size(), 500u);
}

TEST(LastErrorLine, PicksTheLastReportingLineElseTheLastLine) {
  // The note after the FATAL line reports no error, so it is skipped although it comes later; the
  // colour codes are removed from the line that is returned.
  EXPECT_EQ(last_error_line("WARN[0000] slow\n\x1b[31mFATAL\x1b[0m[0000] start service: denied\ntrailing note\n\n"),
            "FATAL[0000] start service: denied");
  EXPECT_EQ(last_error_line("one\ntwo\n\n"), "two");
  EXPECT_EQ(last_error_line(""), "");
}

}  // namespace
}  // namespace tovra::runtime
