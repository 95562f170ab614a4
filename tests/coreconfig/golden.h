#pragma once
// Golden files of the builders: tests/fixtures/coreconfig/<name>, compared
// as parsed JSON. A mismatch prints the actual document, indented, for review.

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "tests/support/temp_dir.h"

namespace tovra::test {

inline std::string coreconfig_fixture_path(const std::string& name) {
  return std::string(TOVRA_FIXTURE_DIR) + "/coreconfig/" + name;
}

inline json::Value read_json_fixture(const std::string& name) {
  const auto parsed = json::parse(read_all(coreconfig_fixture_path(name)));
  EXPECT_TRUE(parsed.has_value()) << name << ": " << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : json::Value();
}

inline testing::AssertionResult matches_golden(const json::Value& actual, const std::string& name) {
  const auto expected = json::parse(read_all(coreconfig_fixture_path(name)));
  if (expected && *expected == actual) return testing::AssertionSuccess();
  return testing::AssertionFailure() << (expected ? "differs from " : "cannot read ") << name << ":\n"
                                     << json::to_indented(actual);
}

}  // namespace tovra::test
