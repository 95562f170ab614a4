#include "desktop/app/app_window.h"

#include <optional>
#include <system_error>
#include <utility>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text/path_text.h"
#include "common/text/text.h"
#include "desktop/app/startup_crash_log.h"
#include "desktop/app/window_messages.h"
#include "desktop/coreconfig/rule_sets.h"
#include "desktop/log/app_log.h"
#include "desktop/log/redaction.h"
#include "desktop/runtime/connect_flow.h"
#include "desktop/shell/bridge_envelope.h"
#include "desktop/state/ports/connection_runtime.h"
#include "desktop/state/records/setting_choices.h"
#include "desktop/state/store/durable.h"
#include "desktop/state/store/operation_guard.h"
#include "desktop/state/store/snapshot.h"
#include "platform/platform.h"
#include "platform/process_mode.h"

namespace tovra::app {

namespace fs = std::filesystem;
using platform::window::TrayIconEvent;
using platform::window::WebShell;
using platform::window::WindowEvent;

void ShellSnapshotSink::emit_snapshot(const state::AppSnapshot& snapshot) {
  // No page yet: nothing to number, the page starts with a whole snapshot.
  if (shell_.load() != nullptr) lines_.emit_snapshot(snapshot);
}

std::string first_frame_colour(const fs::path& settings_file) {
  std::string theme = "nova";
  bool provider = false;
  if (Result<std::string> text = state::read_state_file(settings_file)) {
    if (Result<json::Value> parsed = json::parse(*text); parsed && parsed->is_object()) {
      if (const std::string* t = parsed->get_string("theme")) theme = text::ascii_lower(text::trim(*t));
      const json::Value* follow = parsed->as_object().find("follow_provider_theme");
      provider = follow && follow->is_bool() && follow->as_bool();
    }
  }
  if (provider) return "#020911";
  using state::Theme;
  const std::optional<Theme> chosen = state::kThemeChoices.parse(theme);
  if (chosen == Theme::system) return {};
  if (chosen == Theme::frost || chosen == Theme::light) return "#f4f1f7";
  if (chosen == Theme::amoled) return "#000000";
  if (chosen == Theme::graphite || chosen == Theme::midnight) return "#111318";
  return "#17131e";
}

std::string interface_language(std::string_view setting, std::string_view system_locale) {
  const auto known = [](std::string_view code) {
    for (const msg::TrayLabels& labels : msg::kTrayLabels) {
      if (labels.language == code) return true;
    }
    return false;
  };
  const std::string chosen = text::ascii_lower(setting.empty() ? std::string_view("system") : setting);
  if (chosen != "system" && known(chosen)) return chosen;
  const std::string code = text::ascii_lower(system_locale.substr(0, 2));
  return known(code) ? code : "en";
}

namespace {
const msg::TrayLabels& window_labels(std::string_view language) {
  const msg::TrayLabels* labels = &msg::kTrayLabels[0];
  for (const msg::TrayLabels& l : msg::kTrayLabels) {
    if (l.language == language) labels = &l;
  }
  return *labels;
}
}  // namespace

platform::window::DialogLabels dialog_labels(std::string_view language) {
  const msg::TrayLabels& labels = window_labels(language);
  return {std::string(labels.ok), std::string(labels.cancel)};
}

platform::window::TraySpec tray_spec(std::string_view language) {
  const msg::TrayLabels* labels = &window_labels(language);
  return {std::string(msg::kTrayId),
          std::string(msg::kTrayTooltip),
          {{"show", std::string(labels->show)},
           {"connect", std::string(labels->connect)},
           {"disconnect", std::string(labels->disconnect)},
           {"logs", std::string(labels->logs)},
           {"quit", std::string(labels->quit)}}};
}

std::string AppWindow::tray_language() const {
  const std::string setting =
      host_.state().data.with([](const state::AppStateData& d) { return d.settings.language; });
  return interface_language(setting, platform::user_locale_name());
}

platform::window::ShellHandlers AppWindow::handlers() {
  platform::window::ShellHandlers h;
  h.setup = [this](WebShell& shell) { app_setup(shell); };
  h.on_message = [this](std::string line, platform::window::LineOut reply) {
    platform::window::LineOut answered = [this, reply = std::move(reply)](std::string out) {
      reply(std::move(out));
      if (platform::window::WebShell* shell = tray_shell_.load()) shell->run_on_loop([this] { follow_language(); });
    };
    shell::answer_request_line(host_.dispatcher(), line, std::move(answered), [this](std::string_view command) {
      if (options_.page_events) options_.page_events->saw_request(command);
    });
  };
  h.on_window_event = [this](WebShell& shell, WindowEvent event) { on_window_event(shell, event); };
  h.on_tray_menu = [this](WebShell& shell, std::string_view id) { on_tray_menu_event(shell, id); };
  h.on_tray_icon = [this](WebShell& shell, TrayIconEvent event) { on_tray_icon_event(shell, event); };
  // The system's request to end (a signal, the session's end) quits as the
  // tray's Quit does, so the connection goes down and the proxy is given back.
  h.on_end_requested = [this](WebShell& shell) {
    log::append_app_log(host_.state().paths.logs_dir, std::string(msg::kEndRequested));
    if (options_.quit) options_.quit(shell);
  };
  h.on_display_lost = [this] {
    log::append_app_log(host_.state().paths.logs_dir, std::string(msg::kDisplayLost));
    host_.exit_sequence().on_loop_exit();
  };
  h.on_page_lost = [this](WebShell& shell, std::string_view reason) {
    const fs::path& logs = host_.state().paths.logs_dir;
    write_crash_line(logs, reason);
    log::append_app_log(logs, std::string(reason));
    if (options_.quit) options_.quit(shell);
  };
  return h;
}

void AppWindow::app_setup(WebShell& shell) {
  state::TovraAppState& state = host_.state();
  const fs::path& logs = state.paths.logs_dir;
  const bool qa = platform::is_safe_ui_qa();

  // The connection start finds the same folder again for its builders.
  local_rule_set_dir_ = coreconfig::find_bundled_rule_set_folder(
      options_.resource_dir, state.paths.elevated_files_dir ? std::nullopt : std::optional<fs::path>(state.paths.core_dir),
      options_.executable_dir);
  log::append_app_log(logs, local_rule_set_dir_ ? msg::rule_sets_found(local_rule_set_dir_->string())
                                                : std::string(msg::kRuleSetsRemote));

  tray_labels_ = tray_language();
  shell.label_dialogs(dialog_labels(tray_labels_));
  if (qa) {
    shell.set_title(std::string(msg::kSafeUiQaTitle));
  } else {
    // No tray is no reason to stop: the window still works. Its labels are
    // in the interface's language.
    if (shell.build_tray(tray_spec(tray_labels_))) tray_shell_ = &shell;
  }
  // The rest of the setup is the program's, shared with its start-up.
  if (run_setup_tasks(host_, options_.resume, qa, options_.setup).start_hidden) hide_or_iconify(shell);
}

void AppWindow::follow_language() {
  platform::window::WebShell* shell = tray_shell_.load();
  if (shell == nullptr) return;
  std::string language = tray_language();
  if (language == tray_labels_) return;
  tray_labels_ = std::move(language);
  shell->relabel_tray(tray_spec(tray_labels_).items);
  shell->label_dialogs(dialog_labels(tray_labels_));
}

void AppWindow::on_tray_menu_event(WebShell& shell, std::string_view item_id) {
  if (item_id == "show") {
    shell.show();
    shell.focus();
  } else if (item_id == "connect") {
    host_.handle().pool.submit([this] { connect_from_tray(); });
  } else if (item_id == "disconnect") {
    host_.handle().pool.submit([this] { disconnect_from_tray(); });
  } else if (item_id == "logs") {
    if (options_.open_external) (void)options_.open_external(text::shown_path(host_.state().paths.logs_dir));
  } else if (item_id == "quit") {
    if (options_.quit) options_.quit(shell);
  }
}

void AppWindow::on_tray_icon_event(WebShell& shell, TrayIconEvent event) {
  if (event != TrayIconEvent::Activated) return;
  shell.show();
  shell.focus();
}

void AppWindow::on_window_event(WebShell& shell, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  const bool to_tray = host_.state().data.with([](const state::AppStateData& d) { return d.settings.minimize_to_tray; });
  if (to_tray && !platform::is_safe_ui_qa()) {
    hide_or_iconify(shell);
    return;
  }
  if (options_.quit) options_.quit(shell);
}

void AppWindow::hide_or_iconify(WebShell& shell) {
  // With no tray host (stock GNOME has none) a hidden window could never be
  // brought back; minimised it stays in reach.
  if (shell.tray_shown()) {
    shell.hide();
  } else {
    shell.iconify();
  }
}

void AppWindow::connect_from_tray() {
  state::TovraAppState& state = host_.state();
  std::optional<std::string> error;
  {
    Result<sync::FifoGuard> guard = state::begin_operation(state);
    if (!guard) {
      error = guard.error().message;
    } else if (Status connected = options_.setup.steps->connect(host_.handle(), state); !connected) {
      error = connected.error().message;
    }
    if (error) {
      state.data.with([&](state::AppStateData& d) { d.last_error = log::redact_log_text(*error); });
    }
    (void)state::push_snapshot(host_.handle(), state);
  }
}

void AppWindow::disconnect_from_tray() {
  state::TovraAppState& state = host_.state();
  // A refusal (quitting began) leaves last_error as it is.
  Result<sync::FifoGuard> guard = state::begin_operation(state);
  if (guard) (void)runtime::disconnect_runtime(host_.handle(), state);
  (void)state::push_snapshot(host_.handle(), state);
}

}  // namespace tovra::app
