#pragma once
// The command layer: every command of the interface arrives here by name with
// an object of camelCase arguments and gets exactly one reply, the compact
// JSON of the body's value or the body's error text (a body that throws, or
// an unknown name, is answered here too). Synchronous commands run on the
// calling thread and reply before dispatch returns; the others run on the
// handle's task pool and reply from there, in no fixed order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"
#include "common/result.h"
#include "desktop/servers/provider_background.h"
#include "desktop/shell/app_services.h"
#include "desktop/shell/elevated_relaunch.h"
#include "desktop/state/ports/app_handle.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/store/app_state.h"
#include "desktop/subscriptions/download_environment.h"

namespace tovra::shell {

// Compact JSON of the value, or the error text.
using CommandReply = Result<std::string>;
using ReplySink = std::function<void(CommandReply reply)>;

// What every body receives.
struct CommandContext {
  state::AppHandle& app;
  state::TovraAppState& state;
  // The download environment, the elevated restart, the core locators and
  // the opener (app_services.h).
  const state::AppServices& services;
};

// The argument keys a command reads, as its table entry lists them (the
// interface's command module is checked against this list).
class ArgKeys {
 public:
  constexpr ArgKeys() = default;
  constexpr ArgKeys(std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) keys_[count_++] = key;  // more than kMax does not compile
  }
  constexpr std::span<const std::string_view> list() const { return {keys_.data(), count_}; }
  bool contains(std::string_view key) const;

 private:
  static constexpr std::size_t kMax = 6;
  std::array<std::string_view, kMax> keys_{};
  std::size_t count_ = 0;
};

// Reads one call's arguments by key. Every failure is already the full
// rejection text: "invalid args `KEY` for command `NAME`: REASON". Reading a
// key the command does not declare is refused, so the table's list cannot
// fall behind the bodies.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const json::Value& args, const ArgKeys& declared)
      : command_(command), args_(args), declared_(declared) {}

  Result<std::string> text(std::string_view key) const;
  // Null or a missing key: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A whole number of at least zero; null or a missing key: none.
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  Result<state::TovraSettings> settings(std::string_view key) const;
  // An object of some settings keys, each with a value the settings accept.
  Result<json::Value> settings_edits(std::string_view key) const;
  Result<servers::ProviderBackgroundSpec> background(std::string_view key) const;

 private:
  Result<const json::Value*> required(std::string_view key) const;
  // The value under `key` (null when absent), or the refusal of an
  // undeclared key.
  Result<const json::Value*> lookup(std::string_view key) const;
  std::unexpected<Error> invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const json::Value& args_;
  const ArgKeys& declared_;
};

enum class Runs { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  // Decodes the arguments, runs the body and serialises its value.
  CommandReply (*run)(CommandContext& context, const CommandArgs& args);
  ArgKeys args = {};
};

// The registered commands (command_table.cpp).
std::span<const CommandEntry> command_table();

// The reply to a name that no command has.
std::string command_not_found_text(std::string_view name);
// The reply to a body that threw; what it threw goes to the application log.
std::string command_crashed_text(std::string_view name);

class Dispatcher {
 public:
  // `app` and `state` must outlive every task the dispatcher started; wait
  // on the handle's pool before they go. `table` is the registered commands
  // unless a test gives its own.
  // `services` are the system's unless a test gives its own; what they
  // point to must outlive the dispatcher's tasks too.
  Dispatcher(state::AppHandle& app, state::TovraAppState& state,
             std::span<const CommandEntry> table = command_table(), state::AppServices services = {})
      : services_(std::move(services)), context_{app, state, services_}, table_(table) {}

  // Calls `reply` exactly once: before the return for a synchronous command
  // or an unknown name, from a pool worker for an asynchronous command.
  void dispatch_command(std::string_view name, json::Value args, ReplySink reply);

  // What the commands use; the host points the application handle here.
  state::AppServices& services() { return services_; }

 private:
  const CommandEntry* find(std::string_view name) const;

  state::AppServices services_;
  CommandContext context_;
  std::span<const CommandEntry> table_;
};

}  // namespace tovra::shell
