#pragma once
// The window's texts: the tray, the rule-set log lines, the title of
// safe UI QA mode. Kept together so the wording is reviewed in one place.

#include <string>
#include <string_view>

#include "common/version.h"

namespace tovra::app::msg {

inline constexpr std::string_view kTrayId = "tovra-tray";
inline constexpr std::string_view kTrayTooltip = "Tovra Desktop";
// The tray's items in the interface's languages (English first, the
// fallback): show, connect, disconnect, logs, quit.
struct TrayLabels {
  std::string_view language;
  std::string_view show, connect, disconnect, logs, quit;
};
inline constexpr TrayLabels kTrayLabels[] = {
    {"en", "Open Tovra", "Connect / reconnect", "Disconnect", "Open logs", "Quit"},
    {"ru", "Открыть Tovra", "Подключить / переподключить", "Отключить", "Открыть журналы", "Выход"},
    {"uk", "Відкрити Tovra", "Підключити / перепідключити", "Відключити", "Відкрити журнали", "Вихід"},
    {"tr", "Tovra’yı aç", "Bağlan / yeniden bağlan", "Bağlantıyı kes", "Günlükleri aç", "Çıkış"},
    {"fa", "باز کردن Tovra", "اتصال / اتصال دوباره", "قطع اتصال", "باز کردن گزارش‌ها", "خروج"},
    {"zh", "打开 Tovra", "连接 / 重新连接", "断开连接", "打开日志", "退出"},
};

inline constexpr std::string_view kSafeUiQaTitle = "Tovra Desktop " TOVRA_VERSION_TEXT " - SAFE UI QA";

inline std::string rule_sets_found(std::string_view folder) { return "Rule sets: " + std::string(folder); }
inline constexpr std::string_view kEndRequested = "asked by the system to end; quitting";
inline constexpr std::string_view kDisplayLost = "the display went away; stopping the connection before the end";

inline constexpr std::string_view kRuleSetsRemote = "Rule sets: none bundled, falling back to remote downloads";

}  // namespace tovra::app::msg
