#include "awg-service/build_record.h"

#include <array>

#include "awg-service/messages.h"

// The build system fixes these (awg-service/CMakeLists.txt): the pinned
// identifiers and versions per system, and what this build really carries.
#ifndef TOVRA_AWG_LIBRARY_ID
#error "TOVRA_AWG_LIBRARY_ID and the other component definitions come from the build"
#endif

namespace tovra::awg {
namespace {

constexpr ComponentPins kPins{TOVRA_AWG_LIBRARY_ID, TOVRA_AWG_LIBRARY_PIN, TOVRA_AWG_ENGINE_ID, TOVRA_AWG_ENGINE_PIN};

constexpr std::array<BuildComponent, 2> kRecord{{
    {TOVRA_AWG_LIBRARY_ID, TOVRA_AWG_LIBRARY_BUILT, ""},
    {TOVRA_AWG_ENGINE_ID, TOVRA_AWG_ENGINE_BUILT, ""},
}};

}  // namespace

std::span<const BuildComponent> build_record() {
  // A component the build could not supply is not in the record at all.
  static constexpr std::array<BuildComponent, 2> kFiltered = [] {
    std::array<BuildComponent, 2> out{};
    std::size_t n = 0;
    for (const BuildComponent& c : kRecord) {
      if (!c.version.empty()) out[n++] = c;
    }
    return out;
  }();
  std::size_t count = 0;
  for (const BuildComponent& c : kFiltered) count += c.id.empty() ? 0 : 1;
  return std::span<const BuildComponent>(kFiltered.data(), count);
}

const ComponentPins& component_pins() { return kPins; }

std::string dependency_version(std::span<const BuildComponent> record, std::string_view id) {
  for (const BuildComponent& c : record) {
    if (c.id == id) return std::string(c.substitute_version.empty() ? c.version : c.substitute_version);
  }
  return {};
}

Status verify_build(std::span<const BuildComponent> record, const ComponentPins& pins) {
  for (const auto& [id, pin] : {std::pair{pins.library_id, pins.library_version}, std::pair{pins.engine_id, pins.engine_version}}) {
    const std::string found = dependency_version(record, id);
    // A component the build did not record never matches, not even a pin
    // left empty by a build without it.
    if (found.empty() || found != pin) return fail("unexpected " + std::string(id) + " version: " + found);
  }
  return ok();
}

std::string version_line(const ComponentPins& pins) {
  std::string out(kHelperName);
  for (const std::string_view field : {kHelperVersion, pins.library_id, pins.library_version, pins.engine_id, pins.engine_version}) {
    out += ' ';
    out += field;
  }
  out += '\n';
  return out;
}

}  // namespace tovra::awg
