// The bridge envelope on any request line: exactly one reply line, itself a
// JSON object with "ok" or "err", and with the request's "id" echoed as the
// very text it was sent as. The commands are a table of one synchronous
// echo, so only the envelope is under test.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/shell/dispatcher.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_runtime.h"

namespace {

using namespace tovra;

shell::CommandReply echo(shell::CommandContext&, const shell::CommandArgs&) { return std::string("true"); }

const shell::CommandEntry kTable[] = {{"echo", shell::Runs::Sync, echo, {}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test::FakeApp* app = new test::FakeApp;
  static state::TovraAppState* app_state = new state::TovraAppState(state::AppPaths::under("/nonexistent/tovra-fuzz"));
  static shell::Dispatcher* dispatcher = new shell::Dispatcher(app->handle, *app_state, kTable);
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> replies;
  shell::answer_request_line(*dispatcher, line, [&](std::string reply) { replies.push_back(std::move(reply)); });
  fuzz::check(replies.size() == 1, "one reply per request line");
  auto reply = json::parse(replies.front());
  fuzz::check(reply.has_value() && reply->is_object(), "the reply is a JSON object");
  fuzz::check((reply->get("ok") != nullptr) != (reply->get("err") != nullptr), "the reply has ok or err");
  auto request = json::parse(line);
  if (request && request->is_object() && request->get("id") != nullptr) {
    fuzz::check(reply->get("id") != nullptr && *reply->get("id") == *request->get("id"), "the id is echoed");
  }
  return 0;
}
