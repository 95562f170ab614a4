/*
 * Routes a command name to its table entry, runs the entry's body behind an exception barrier and
 * hands the outcome to the reply sink. dispatch_command finds the entry and chooses the thread;
 * run_entry wraps the call's JSON in a CommandArgs and invokes the body. The body reads its
 * arguments through that object, whose readers all pass through lookup, so a key has to be in the
 * entry's list before it can be read.
 */
#include "desktop/shell/dispatcher.h"

#include <exception>
#include <utility>

#include "common/json/record_source.h"
#include "desktop/log/app_log.h"
#include "desktop/shell/messages.h"
#include "desktop/state/store/settings_commands.h"

namespace tovra::shell {

// Expects a bare reason and adds the key and the command name. The readers pass errors from lookup
// and required up unchanged, so this prefix is not added twice.
std::unexpected<Error> CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fail(msg::invalid_args(key, command_, reason));
}

bool ArgKeys::contains(std::string_view key) const {
  for (std::string_view k : list())
    if (k == key) return true;
  return false;
}

Result<const json::Value*> CommandArgs::lookup(std::string_view key) const {
  // Checked before the value is looked for, so a body that reads an undeclared key fails on every
  // call, even when the caller sent no such key.
  if (!declared_.contains(key)) return fail(msg::undeclared_argument(command_, key));
  return args_.get(key);
}

Result<const json::Value*> CommandArgs::required(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, lookup(key));
  // Only a missing key is refused here. A null that was sent gets through, and text and boolean
  // then reject it as the wrong type.
  if (value == nullptr) {
    return invalid(key, msg::missing_required_key(command_, key));
  }
  return value;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  if (!value->is_string()) return invalid(key, json::invalid_type(*value, "a string"));
  return value->as_string();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, lookup(key));
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  // Only absence counts as none: a number sent where text is expected is an error and is not
  // silently dropped.
  if (!value->is_string()) return invalid(key, json::invalid_type(*value, "a string"));
  return std::optional<std::string>(value->as_string());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  if (!value->is_bool()) return invalid(key, json::invalid_type(*value, "a boolean"));
  return value->as_bool();
}

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, lookup(key));
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_bool()) return invalid(key, json::invalid_type(*value, "a boolean"));
  return std::optional<bool>(value->as_bool());
}

Result<state::TovraSettings> CommandArgs::settings(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  auto settings = state::read_settings_value(*value);
  // The reader's own message becomes the reason, so the reply names both the argument and what was
  // wrong inside it.
  if (!settings) return invalid(key, settings.error().message);
  return std::move(*settings);
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_count(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, lookup(key));
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  // Nothing is converted: the string "5" is refused, and so is any other value not held as an
  // unsigned number.
  if (value->kind() != json::Kind::Unsigned) return invalid(key, json::invalid_type(*value, "a whole number"));
  return std::optional<std::uint64_t>(value->as_unsigned());
}

Result<json::Value> CommandArgs::settings_edits(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  // Read over the defaults, so a value of the wrong kind is refused here,
  // with the same text as in a whole record.
  if (auto read = state::merge_settings_edits(state::default_settings(), *value); !read) {
    return invalid(key, read.error().message);
  }
  // The merge above serves only as a check. Returning the caller's value keeps just the keys that
  // were sent; the merged record would carry a default for each of the others and overwrite the
  // user's settings.
  return *value;
}

Result<servers::ProviderBackgroundSpec> CommandArgs::background(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  auto spec = servers::read_provider_background_spec(*value);
  if (!spec) return invalid(key, spec.error().message);
  return std::move(*spec);
}

namespace {

// Names are compared exactly, case included, and the first match wins. The result points into the
// table itself, so it stays valid only as long as the table does.
const CommandEntry* find_in(std::span<const CommandEntry> table, std::string_view name) {
  for (const CommandEntry& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Called from inside the catch blocks, because `what` may be a view into the exception's own text,
// which must still exist while the log line is made.
CommandReply crashed(const CommandContext& context, std::string_view name, std::string_view what) {
  log::append_app_log(context.state.paths.logs_dir, msg::command_threw(name, what));
  return fail(command_crashed_text(name));
}

// The one barrier between a body and the bridge: whatever a body throws
// becomes an error reply and a line in the application log.
CommandReply run_entry(const CommandEntry& entry, CommandContext context, const json::Value& args) {
  try {
    // CommandArgs refers to `args` and to the entry's key list without copying them, so a body
    // must not keep it beyond its own call.
    return entry.run(context, CommandArgs(entry.name, args, entry.args));
  } catch (const std::exception& e) {
    return crashed(context, entry.name, e.what());
  } catch (...) {
    return crashed(context, entry.name, msg::kUnknownException);
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string command_crashed_text(std::string_view name) {
  return "Command " + std::string(name) + " failed with an internal error";
}

const CommandEntry* Dispatcher::find(std::string_view name) const { return find_in(table_, name); }

void Dispatcher::dispatch_command(std::string_view name, json::Value args, ReplySink reply) {
  const CommandEntry* entry = find(name);
  if (entry == nullptr) {
    reply(fail(command_not_found_text(name)));
    return;
  }
  // A synchronous body does not wait for startup_work, so a command that starts a core or touches
  // the core files must be registered as Async.
  if (entry->runs == Runs::Sync) {
    reply(run_entry(*entry, context_, args));
    return;
  }
  // The task owns the arguments and the reply; the entry outlives the dispatcher.
  context_.app.pool.submit([context = context_, entry, args = std::move(args), reply = std::move(reply)]() mutable {
    // No command starts a core or touches the core files before the
    // start-up clean-up of an earlier run's has finished.
    context.state.startup_work.wait();
    // The copied context still refers to the same application, state and services; only the
    // references were copied.
    reply(run_entry(*entry, context, args));
  });
}

}  // namespace tovra::shell
