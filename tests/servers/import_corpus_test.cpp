// The configuration-text import over a corpus of real-world shaped inputs:
// each file of tests/fixtures/import is imported and the records compared,
// as parsed JSON, with the hand-written NAME.expected.json beside it (or the
// error with NAME.expected-error.txt).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "desktop/servers/config_import.h"
#include "desktop/state/records/server.h"
#include "tests/support/temp_dir.h"

namespace tovra::servers {
namespace {

namespace fs = std::filesystem;

// Both suffixes hold two dots, so stem_of() on an expectation leaves a piece behind:
// "a.expected.json" becomes "a.expected". The suffix has to be cut off whole to get back to "a".
constexpr std::string_view kServersSuffix = ".expected.json";
constexpr std::string_view kErrorSuffix = ".expected-error.txt";

fs::path corpus_dir() { return fs::path(TOVRA_FIXTURE_DIR) / "import"; }

// A name not matched here becomes an import case of its own, which is why the README has to be
// listed.
bool is_expectation(std::string_view name) {
  return name.ends_with(kServersSuffix) || name.ends_with(kErrorSuffix) || name == "README.md";
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that can't be opened gives an empty list instead of an
  // exception. Subdirectories are not entered.
  for (const auto& entry : fs::directory_iterator(corpus_dir(), ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting gives the cases the same order on each machine.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> corpus_inputs() {
  std::vector<std::string> inputs;
  for (std::string& name : corpus_files()) {
    if (!is_expectation(name)) inputs.push_back(std::move(name));
  }
  return inputs;
}

// "wireguard.conf" -> "wireguard".
std::string stem_of(const std::string& name) { return name.substr(0, name.rfind('.')); }

// Takes off CR as well as LF, so an expected message saved as "bad port\r\n" still equals "bad
// port".
std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Where two values first differ, as a path like [2].raw.tls.server_name.
std::string first_difference(const json::Value& expected, const json::Value& actual, const std::string& path) {
  // The kinds must match before going on: the branches below look only at the kind of `expected`
  // and then read `actual` the same way.
  if (expected.kind() != actual.kind()) return path + " (kind)";
  if (expected.is_array()) {
    const json::Array& e = expected.as_array();
    const json::Array& a = actual.as_array();
    // Only the common length is walked. If nothing differs there, the lengths must, since callers
    // pass unequal values: 3 expected against 2 imported ends in "(length 3 vs 2)".
    for (std::size_t i = 0; i < std::min(e.size(), a.size()); ++i) {
      if (e[i] != a[i]) return first_difference(e[i], a[i], path + "[" + std::to_string(i) + "]");
    }
    return path + " (length " + std::to_string(e.size()) + " vs " + std::to_string(a.size()) + ")";
  }
  if (expected.is_object()) {
    for (const json::Member& m : expected.as_object()) {
      const json::Value* other = actual.get(m.key);
      if (other == nullptr) return path + "." + m.key + " (missing)";
      if (*other != m.value) return first_difference(m.value, *other, path + "." + m.key);
    }
    // The first pass can't see members that only `actual` has. For {"a":1} against {"a":1,"b":2}
    // this one reports ".b (unexpected)".
    for (const json::Member& m : actual.as_object()) {
      if (expected.get(m.key) == nullptr) return path + "." + m.key + " (unexpected)";
    }
  }
  // Unequal scalars of one kind end here, and the path alone names them, as in "[0].port".
  return path;
}

class ImportCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(ImportCorpus, GivesTheExpectedServers) {
  const std::string& name = GetParam();
  const fs::path servers_file = corpus_dir() / (stem_of(name) + std::string(kServersSuffix));
  const fs::path error_file = corpus_dir() / (stem_of(name) + std::string(kErrorSuffix));
  const bool want_servers = fs::exists(servers_file);
  // Comparing the two flags as unequal is an exclusive or: both files present fails just as
  // neither does.
  ASSERT_NE(want_servers, fs::exists(error_file)) << name << ": needs exactly one expected file";

  const Result<std::vector<TovraServer>> result = import_config_text(test::read_all(corpus_dir() / name));

  if (!want_servers) {
    std::string imported;
    if (result) state::write_servers_compact(imported, *result);
    // Has to be an ASSERT, because error() on the next line may be read only when there is no
    // value.
    ASSERT_FALSE(result.has_value()) << name << " was imported: " << imported;
    EXPECT_EQ(result.error().message, without_trailing_newlines(test::read_all(error_file))) << name;
    return;
  }

  ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message;
  // Each server as the builders read it: a provider document shared by its
  // servers stands in each one's raw.
  std::vector<TovraServer> expanded = *result;
  for (TovraServer& s : expanded) {
    // The tree is built from the whole server, so it must be taken before the document is cleared.
    s.raw = state::server_raw_tree(s);
    s.document = {};
  }
  std::string actual_text;
  state::write_servers_compact(actual_text, expanded);
  // The written text is parsed again, so both sides are JSON values from the same reader and
  // spacing in the fixture doesn't matter.
  const Result<json::Value> actual = json::parse(actual_text);
  ASSERT_TRUE(actual.has_value()) << name << ": the written list does not read back: " << actual.error().message;
  const Result<json::Value> expected = json::parse(test::read_all(servers_file));
  ASSERT_TRUE(expected.has_value()) << servers_file.string() << ": " << expected.error().message;

  if (*actual != *expected) {
    ADD_FAILURE() << name << ": first difference at " << first_difference(*expected, *actual, "")
                  << "\nexpected: " << json::to_compact(*expected) << "\nactual:   " << actual_text;
  }
}

// "vless_xhttp.txt" -> "vless_xhttp_txt", a valid test name.
std::string fixture_test_name(const ::testing::TestParamInfo<std::string>& param) {
  // gtest wants names of letters, digits and underscores, without duplicates. Keeping the
  // extension separates "a.txt" from "a.json", but "a-b.txt" and "a_b.txt" would collide.
  std::string id = param.param;
  for (char& c : id) {
    // The cast matters for bytes above 0x7F, which may be negative as plain char and are then
    // undefined for isalnum.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return id;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ImportCorpus, ::testing::ValuesIn(corpus_inputs()), fixture_test_name);

// An expected file whose input was renamed or removed would otherwise check
// nothing without anyone noticing.
TEST(ImportCorpusFiles, EveryExpectedFileHasItsInput) {
  const std::vector<std::string> inputs = corpus_inputs();
  for (const std::string& name : corpus_files()) {
    std::string_view stem = name;
    if (name.ends_with(kServersSuffix)) {
      stem.remove_suffix(kServersSuffix.size());
    } else if (name.ends_with(kErrorSuffix)) {
      stem.remove_suffix(kErrorSuffix.size());
    } else {
      continue;
    }
    // The input may have any extension, so stems are compared: "a.expected.json" is satisfied by
    // "a.conf" or "a.txt".
    const bool found = std::any_of(inputs.begin(), inputs.end(),
                                   [&](const std::string& input) { return stem_of(input) == stem; });
    EXPECT_TRUE(found) << name << " has no input file";
  }
}

}  // namespace
}  // namespace tovra::servers
