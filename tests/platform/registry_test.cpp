// The RegistryStore contract, run against the system store (the real HKCU on
// Windows, the file-backed stand-in elsewhere) and the in-memory fake.

#include "platform/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/text/text.h"
#include "platform/platform.h"
#include "tests/platform/test_os.h"
#include "tests/support/protect_env.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform {
namespace {

// Runs one set of tests against two implementations of the same interface, each described by a
// name and a factory. The fixture makes the store from its parameter and gives each test a random
// key, which its `read` and `write` helpers use. Tests that need another key, or expect a refusal,
// call the store directly. The name also decides whether the key is removed afterwards. A separate
// test at the end checks that values outlive the store object that wrote them.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<RegistryStore>()> make;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name in its messages
// instead of the struct's raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

// A key of its own per test, so that runs never see each other's values.
std::string fresh_test_key() {
  std::uint8_t bytes[8];
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(random_bytes(bytes));
  return "Software\\TovraTest\\" + text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), 8));
}

class RegistryStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  ~RegistryStoreTest() override {
    // Only the system store keeps values outside the object. The members are still alive while
    // this body runs, so the key is removed while the test's configuration folder is still in
    // force.
    if (GetParam().name == "system") test::remove_test_registry_key(key_);
  }

  RegistryStore& store() { return *store_; }

  // An absent value is a success that holds nullopt. An error also gives nullopt, but marks the
  // test as failed first.
  std::optional<RegistryValue> read(std::string_view name) {
    auto value = store_->read(key_, name);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : std::nullopt;
  }

  void write(std::string_view name, const RegistryValue& value) {
    // The fatal assertion below leaves only this helper; the calling test carries on after a
    // failed write.
    const auto written = store_->write(key_, name, value);
    ASSERT_TRUE(written) << written.error().message;
  }

  test::TempDir dir_;
  // The POSIX stand-in lives under XDG_CONFIG_HOME; keep it in the test folder.
  test::ScopedConfigHome config_home_{dir_.path()};
  // Declared after `config_home_` so that the store is made with the test's folder already in
  // place.
  std::unique_ptr<RegistryStore> store_ = GetParam().make();
  std::string key_ = fresh_test_key();
};

TEST_P(RegistryStoreTest, WritesReadsAndKeepsTheType) {
  const std::vector<std::pair<std::string, RegistryValue>> cases = {
      {"ProxyEnable", std::uint32_t{1}},
      {"Zero", std::uint32_t{0}},
      {"Max", std::uint32_t{0xFFFFFFFFu}},
      {"ProxyServer", std::string("127.0.0.1:7890")},
      {"Empty", std::string()},
      {"Digits", std::string("42")},  // a string of digits stays a string
      {"Unicode", std::string("C:\\Users\\J\xC3\xBCrgen\\\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80.exe")},
      {"Lines", std::string("a\r\nb%20c\n")},
      {"", std::string("the key's default value")},
  };
  for (const auto& [name, value] : cases) write(name, value);
  // Reading starts only after all the writes, so a value that disturbed another would show. Zero
  // and the empty string must come back as present values, not as absent ones.
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(name), value);
  }
}

TEST_P(RegistryStoreTest, OverwriteReplacesValueAndType) {
  // The data changes from DWORD 1 to the string "1" and back to a DWORD, so a store that kept the
  // old type would fail.
  write("ProxyEnable", std::uint32_t{1});
  write("ProxyEnable", std::string("1"));
  EXPECT_EQ(read("ProxyEnable"), RegistryValue(std::string("1")));
  write("ProxyEnable", std::uint32_t{0});
  EXPECT_EQ(read("ProxyEnable"), RegistryValue(std::uint32_t{0}));
}

TEST_P(RegistryStoreTest, MissingKeyAndMissingValueAreAbsent) {
  // This must come before the first write, which brings the key into being.
  EXPECT_EQ(read("Anything"), std::nullopt) << "key does not exist yet";
  write("Present", std::uint32_t{7});
  EXPECT_EQ(read("Absent"), std::nullopt) << "key exists, value does not";
}

TEST_P(RegistryStoreTest, DeleteRemovesOnlyThatValueAndMissingIsFine) {
  write("ProxyServer", std::string("host:1"));
  write("ProxyOverride", std::string("<local>"));
  ASSERT_TRUE(store().remove(key_, "ProxyServer"));
  EXPECT_EQ(read("ProxyServer"), std::nullopt);
  EXPECT_EQ(read("ProxyOverride"), RegistryValue(std::string("<local>")));
  EXPECT_TRUE(store().remove(key_, "ProxyServer")) << "deleting it again";
  EXPECT_TRUE(store().remove(key_ + "\\NoSuchKey", "x")) << "deleting under a missing key";
}

TEST_P(RegistryStoreTest, NamesCompareWithoutAsciiCase) {
  write("ProxyEnable", std::uint32_t{1});
  EXPECT_EQ(read("PROXYENABLE"), RegistryValue(std::uint32_t{1}));
  // Here the key path changes case too, so the call goes past the helper, which would use `key_`
  // as it stands.
  auto other_case = store().read(text::ascii_lower(key_), "proxyenable");
  ASSERT_TRUE(other_case) << other_case.error().message;
  EXPECT_EQ(*other_case, RegistryValue(std::uint32_t{1}));
  write("proxyenable", std::uint32_t{2});
  EXPECT_EQ(read("ProxyEnable"), RegistryValue(std::uint32_t{2})) << "one value, not two";
}

TEST_P(RegistryStoreTest, KeysAreSeparate) {
  write("Name", std::string("parent"));
  // The same value name under parent and child, so a store that mixed up the two paths would
  // return the wrong string.
  ASSERT_TRUE(store().write(key_ + "\\Child", "Name", std::string("child")));
  EXPECT_EQ(read("Name"), RegistryValue(std::string("parent")));
  const auto child = store().read(key_ + "\\Child", "Name");
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, RegistryValue(std::string("child")));
}


TEST_P(RegistryStoreTest, RefusesWhatTheRegistryCannotHold) {
  struct Case {
    std::string what;
    std::string key;
    std::string name;
    RegistryValue value;
  };
  // The doubled backslash leaves an empty component between its two halves, and 256 characters are
  // one over the limit. The explicit length 3 keeps the NUL inside the string, and \xC3 opens a
  // two-byte sequence that "(" cannot continue.
  const std::vector<Case> cases = {
      {"empty key path", "", "x", std::uint32_t{1}},
      {"empty key component", key_ + "\\\\x", "x", std::uint32_t{1}},
      {"trailing backslash", key_ + "\\", "x", std::uint32_t{1}},
      {"key component over 255", key_ + "\\" + std::string(256, 'k'), "x", std::uint32_t{1}},
      {"invalid UTF-8 in the name", key_, "bad\xFF", std::uint32_t{1}},
      {"NUL inside a string", key_, "x", std::string("a\0b", 3)},
      {"invalid UTF-8 in a string", key_, "x", std::string("\xC3(")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(store().write(c.key, c.name, c.value));
  }
  // Would catch a store that refused the call yet still wrote, or that dropped the trailing
  // backslash and wrote to `key_` itself.
  EXPECT_EQ(read("x"), std::nullopt) << "nothing was written";
}

// The name becomes the suffix of each test, as in KeysAreSeparate/system, so it may hold only
// letters, digits and underscores. "system" must also match the check in the fixture's destructor.
INSTANTIATE_TEST_SUITE_P(Stores, RegistryStoreTest,
                         ::testing::Values(StoreKind{"system", make_system_registry},
                                           StoreKind{"memory", make_memory_registry}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(SystemRegistry, ASecondStoreSeesTheValues) {
  const test::TempDir dir;
  const test::ScopedConfigHome config_home(dir.path());
  const std::string key = fresh_test_key();
  const std::string command = "\"C:\\Program Files\\Tovra\\tovra.exe\" --minimized";
  // This store is a temporary, gone at the end of the statement, so the next one can find the
  // value only in lasting storage.
  ASSERT_TRUE(make_system_registry()->write(key, "Tovra", command));
  const auto again = make_system_registry()->read(key, "Tovra");
  // Removed before the assertions, since a fatal failure would return early and leave the key
  // behind.
  test::remove_test_registry_key(key);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, RegistryValue(command));
}

}  // namespace
}  // namespace tovra::platform
