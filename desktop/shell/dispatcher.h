#pragma once
// The command layer: every command of the interface arrives here by name with
// an object of camelCase arguments and gets exactly one reply, the compact
// JSON of the body's value or the body's error text. Synchronous commands run
// on the calling thread and reply before dispatch returns; the others run on
// the task pool and reply from there, in no fixed order.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/result.h"
#include "common/sync/task_pool.h"
#include "desktop/state/app_state.h"
#include "desktop/state/connection_runtime.h"
#include "desktop/state/settings.h"

namespace tovra::shell {

// Compact JSON of the value, or the error text.
using CommandReply = Result<std::string>;
using ReplySink = std::function<void(CommandReply reply)>;

// What every body receives.
struct CommandContext {
  state::AppHandle& app;
  state::TovraAppState& state;
};

// Reads one call's arguments by key. Every failure is already the full
// rejection text: "invalid args `KEY` for command `NAME`: REASON".
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  // Null or a missing key: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<state::TovraSettings> settings(std::string_view key) const;

 private:
  Result<const json::Value*> required(std::string_view key) const;
  std::unexpected<Error> invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const json::Value& args_;
};

enum class Runs { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  // Decodes the arguments, runs the body and serialises its value.
  CommandReply (*run)(CommandContext& context, const CommandArgs& args);
};

// The registered commands (command_table.cpp).
std::span<const CommandEntry> command_table();
// Exact, case-sensitive match; nullptr for an unknown name.
const CommandEntry* find_command(std::string_view name);

// The bridge's rejection of a name that was not handled.
std::string command_not_found_text(std::string_view name);

class Dispatcher {
 public:
  // `app`, `state` and `pool` must outlive every task the dispatcher started;
  // wait on `pool` before they go.
  Dispatcher(state::AppHandle& app, state::TovraAppState& state, sync::TaskPool& pool)
      : context_{app, state}, pool_(pool) {}

  // False for an unknown name: nothing runs and `reply` is never called.
  // Otherwise `reply` is called once, before the return for a synchronous
  // command, from a pool worker for an asynchronous one.
  bool dispatch_command(std::string_view name, json::Value args, ReplySink reply);

 private:
  CommandContext context_;
  sync::TaskPool& pool_;
};

}  // namespace tovra::shell
