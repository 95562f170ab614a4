#include "platform/process_mode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;

TEST(IsSafeUiQa, OnlyTheExactValueOneSelectsIt) {
  const fs::path ordinary = fs::path("opt") / "tovra" / "tovra.exe";
  const struct {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {"1", true}, {"1 ", false}, {" 1", false}, {"true", false},
      {"01", false}, {"", false}, {"2", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(is_safe_ui_qa_for(c.value, ordinary), c.expected);
  }
  // The variable wins whatever the program's name, even when it is unknown.
  EXPECT_TRUE(is_safe_ui_qa_for("1", std::nullopt));
}

TEST(IsSafeUiQa, ProgramNameIgnoringAsciiCase) {
  const fs::path folder = fs::path("opt") / "Tovra";
  const struct {
    fs::path exe;
    bool expected;
  } cases[] = {
      {folder / "tovra-safe-ui-qa.exe", true},
      {folder / "TOVRA-Safe-UI-QA.EXE", true},
      {fs::path("tovra-safe-ui-qa.exe"), true},
      {folder / "tovra-safe-ui-qa (1).exe", false},
      {folder / "tovra-safe-ui-qa-copy.exe", false},
      {folder / "tovra-safe-ui-qa.exe.bak", false},
      {folder / "tovra-safe-ui-qa", false},
      {folder / "xtovra-safe-ui-qa.exe", false},
      // A folder of that name is not the program file.
      {fs::path("tovra-safe-ui-qa.exe") / "tovra.exe", false},
      {folder / "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string());
    EXPECT_EQ(is_safe_ui_qa_for(std::nullopt, c.exe), c.expected);
    EXPECT_EQ(is_safe_ui_qa_for("0", c.exe), c.expected);
  }
  EXPECT_FALSE(is_safe_ui_qa_for(std::nullopt, std::nullopt));
}

TEST(IsSafeUiQa, ReadsTheRunningProcess) {
  if (get_env(kSafeUiQaVariable) == "1") GTEST_SKIP() << "TOVRA_SAFE_UI_QA is set";
  // This test program is neither selected by name nor by the variable.
  EXPECT_FALSE(is_safe_ui_qa());
}

TEST(IsElevated, ConcurrentFirstCallsAgreeWithTheSystem) {
  // Each test runs in its own process under CTest, so these are first calls.
  const bool expected = query_process_elevated();
  std::vector<int> answers(16, -1);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([&answers, i] { answers[i] = is_elevated() ? 1 : 0; });
    }
  }
  for (int answer : answers) EXPECT_EQ(answer, expected ? 1 : 0);
  EXPECT_EQ(is_elevated(), expected);
}

}  // namespace
}  // namespace tovra::platform
