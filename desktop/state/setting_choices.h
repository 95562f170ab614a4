#pragma once
// The settings whose texts the program acts on, as enums with their stored
// JSON texts. The record keeps the text as stored (a file may hold any
// text until validation refuses it); code that decides by it reads the enum,
// where an unknown text is no value at all, so `!= ConnectionMode::proxy`
// holds for it exactly as a text comparison would. Every reader reads a
// text by this one rule, the rule validation accepts a text by: the stored
// text itself, untrimmed, in its case. Normalisation (trimmed, lower case)
// is what makes a text one of the choices.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovra::state {

// Each value with its text, in one table.
template <class E, std::size_t N>
struct SettingChoices {
  std::array<E, N> values;
  std::array<std::string_view, N> texts;

  constexpr std::string_view text(E value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == value) return texts[i];
    return {};
  }
  // The value of exactly this text (no trimming, case as stored).
  constexpr std::optional<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i)
      if (texts[i] == text) return values[i];
    return std::nullopt;
  }
};

enum class ConnectionMode : std::uint8_t { tun, proxy };
inline constexpr SettingChoices<ConnectionMode, 2> kConnectionModeChoices{
    {ConnectionMode::tun, ConnectionMode::proxy}, {"tun", "proxy"}};

enum class PingMethod : std::uint8_t { tcp, http, http_get, http_head, icmp, core };
inline constexpr SettingChoices<PingMethod, 6> kPingMethodChoices{
    {PingMethod::tcp, PingMethod::http, PingMethod::http_get, PingMethod::http_head, PingMethod::icmp,
     PingMethod::core},
    {"tcp", "http", "http_get", "http_head", "icmp", "core"}};

inline std::optional<ConnectionMode> connection_mode_of(std::string_view text) {
  return kConnectionModeChoices.parse(text);
}
inline std::optional<PingMethod> ping_method_of(std::string_view text) { return kPingMethodChoices.parse(text); }
inline std::string_view text_of(ConnectionMode mode) { return kConnectionModeChoices.text(mode); }
inline std::string_view text_of(PingMethod method) { return kPingMethodChoices.text(method); }

}  // namespace tovra::state
