#include "desktop/shell/dispatcher.h"

#include <utility>

#include "common/json/record_source.h"

namespace tovra::shell {

std::unexpected<Error> CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
              "`: " + std::string(reason));
}

Result<const json::Value*> CommandArgs::required(std::string_view key) const {
  const json::Value* value = args_.get(key);
  if (value == nullptr) {
    return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return value;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  if (!value->is_string()) return invalid(key, json::invalid_type(*value, "a string"));
  return value->as_string();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const json::Value* value = args_.get(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return invalid(key, json::invalid_type(*value, "a string"));
  return std::optional<std::string>(value->as_string());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  if (!value->is_bool()) return invalid(key, json::invalid_type(*value, "a boolean"));
  return value->as_bool();
}

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  const json::Value* value = args_.get(key);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_bool()) return invalid(key, json::invalid_type(*value, "a boolean"));
  return std::optional<bool>(value->as_bool());
}

Result<state::TovraSettings> CommandArgs::settings(std::string_view key) const {
  TOVRA_ASSIGN(const json::Value* value, required(key));
  auto settings = state::read_settings_value(*value);
  if (!settings) return invalid(key, settings.error().message);
  return std::move(*settings);
}

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool Dispatcher::dispatch_command(std::string_view name, json::Value args, ReplySink reply) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::Sync) {
    CommandContext context = context_;
    reply(entry->run(context, CommandArgs(entry->name, args)));
    return true;
  }
  // The task owns the arguments and the reply; the entry is static.
  pool_.submit([context = context_, entry, args = std::move(args), reply = std::move(reply)]() mutable {
    reply(entry->run(context, CommandArgs(entry->name, args)));
  });
  return true;
}

}  // namespace tovra::shell
