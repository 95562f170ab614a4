// The bridge envelope: one request line in, one reply line out, the request's
// id echoed as the very text it was sent as.

#include "desktop/shell/bridge_envelope.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/state/store/app_state.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/temp_dir.h"

namespace tovra::shell {
namespace {

// A table whose commands show what arrived: "echo" replies with its
// arguments, "later" does the same from the pool.
CommandReply echo(CommandContext&, const CommandArgs& args) {
  json::Value value = json::Object{};
  if (auto text = args.optional_text("text"); text && *text) value = json::Value(**text);
  return json::to_compact(value);
}
const CommandEntry kTable[] = {{"echo", Runs::Sync, echo, {"text"}}, {"later", Runs::Async, echo, {"text"}}};

class BridgeEnvelopeTest : public testing::Test {
 protected:
  std::vector<std::string> answer(std::string_view line) {
    std::vector<std::string> lines;
    std::mutex m;
    answer_request_line(dispatcher, line, [&](std::string reply) {
      std::lock_guard lk(m);
      lines.push_back(std::move(reply));
    });
    fake.pool.wait_idle();
    return lines;
  }

  test::TempDir dir;
  state::TovraAppState state{state::AppPaths::under(dir.path())};
  test::FakeApp fake;
  Dispatcher dispatcher{fake.handle, state, kTable};
};

TEST_F(BridgeEnvelopeTest, EveryLineGetsExactlyOneReply) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      // The id comes back as its own text, whatever JSON would make of it.
      {R"({"cmd":"echo","args":{"text":"hi"},"id":7})", R"({"id":7,"ok":"hi"})"},
      {R"({"cmd":"echo","id":18446744073709551616})", R"({"id":18446744073709551616,"ok":{}})"},
      {R"({"cmd":"echo","id":-0})", R"({"id":-0,"ok":{}})"},
      {R"({"cmd":"echo","id":0.1e1})", R"({"id":0.1e1,"ok":{}})"},
      {R"({"cmd":"echo","id":"\u0041\/b"})", R"({"id":"\u0041\/b","ok":{}})"},
      {R"({"cmd":"echo","id":{"n": [1, 2] }})", R"({"id":{"n": [1, 2] },"ok":{}})"},
      {R"({"cmd":"echo","id":null})", R"({"id":null,"ok":{}})"},
      {R"(  { "id" :  5 , "cmd" : "later" }  )", R"({"id":5,"ok":{}})"},
      // A repeated id: the one the request is read with, the last.
      {R"({"id":1,"cmd":"echo","id":2})", R"({"id":2,"ok":{}})"},
      // An id inside the arguments is not the request's.
      {R"({"cmd":"echo","args":{"id":9}})", R"({"ok":{}})"},
      {R"({"cmd":"nope","id":3})", R"({"id":3,"err":"Command nope not found"})"},
      {R"({"cmd":5,"id":"x"})", R"({"id":"x","err":"bad request: \"cmd\" must be a string"})"},
      {R"([1,2])", R"({"err":"bad request: not a JSON object"})"},
      {R"({"cmd":"echo")", R"({"err":"bad request: EOF while parsing an object at line 1 column 13"})"},
      // A request that cannot be read is answered with its id when the id
      // can be: cut short after it, or with arguments nested too deep to
      // read (before the id or after it).
      {R"({"id":4,"cmd":"echo")", R"({"id":4,"err":"bad request: EOF while parsing an object at line 1 column 20"})"},
      {R"({"id":[1,{"k":"v"}],"cmd":"echo",})", R"({"id":[1,{"k":"v"}],"err":"bad request: trailing comma at line 1 column 34"})"},
      {R"({"cmd":"echo","id":)", R"({"err":"bad request: EOF while parsing a value at line 1 column 19"})"},
      {R"({"id":[1],"cmd":"echo"} x)", R"({"id":[1],"err":"bad request: trailing characters at line 1 column 25"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(answer(c.line), std::vector<std::string>{c.reply});
  }
  const std::string deep = std::string(150, '[') + std::string(150, ']');
  for (const std::string& line : {R"({"id":"d1","cmd":"echo","args":{"v":)" + deep + "}}",
                                  R"({"cmd":"echo","args":)" + deep + R"(,"id":"d2"})"}) {
    SCOPED_TRACE(line.substr(0, 40));
    const std::vector<std::string> replies = answer(line);
    ASSERT_EQ(replies.size(), 1u);
    const std::string id = line.find("d1") != std::string::npos ? "d1" : "d2";
    EXPECT_TRUE(replies[0].starts_with(R"({"id":")" + id + R"(","err":"bad request: recursion limit exceeded)"))
        << replies[0];
  }
  // An id nested too deep would make the reply unreadable in its turn.
  const std::vector<std::string> replies = answer(R"({"cmd":"echo","id":)" + deep + "}");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].starts_with(R"({"err":"bad request: recursion limit exceeded)")) << replies[0];
}

TEST(BridgeEnvelope, ReplyAndEventLines) {
  EXPECT_EQ(reply_line(std::nullopt, CommandReply("[1]")), R"({"ok":[1]})");
  EXPECT_EQ(reply_line("\"a\"", fail("line\nbreak \"quoted\"")), R"({"id":"a","err":"line\nbreak \"quoted\""})");

  std::string payload;
  state::serialize_snapshot(state::AppSnapshot{}, payload);
  EXPECT_EQ(snapshot_event_line(state::AppSnapshot{}), R"({"event":"snapshot","payload":)" + payload + "}");
}

}  // namespace
}  // namespace tovra::shell
