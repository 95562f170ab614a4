#pragma once
// The build record: the components linked into this helper (or, for the
// Windows engine library that is loaded at run time, the one it is built
// for), fixed at build time, and the check that they are the pinned ones.

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tovra::awg {

struct BuildComponent {
  std::string_view id;       // the published module identifier
  std::string_view version;  // the component's own version
  std::string_view substitute_version;  // a substituted copy's version, or empty
};

// The two components that matter and the versions they must have.
struct ComponentPins {
  std::string_view library_id;
  std::string_view library_version;
  std::string_view engine_id;
  std::string_view engine_version;
};

// This build's record and pins.
std::span<const BuildComponent> build_record();
const ComponentPins& component_pins();

// The version of the component with exactly this identifier (the first such
// entry): the substitute's where there is one; empty when there is none.
std::string dependency_version(std::span<const BuildComponent> record, std::string_view id);

// "unexpected {id} version: {found}" for the first component (library, then
// engine) whose recorded version is not exactly its pin.
Status verify_build(std::span<const BuildComponent> record, const ComponentPins& pins);

// "tovra-awg-service 1.0.0 {library} {version} {engine} {version}" and a
// line feed, with the pinned versions.
std::string version_line(const ComponentPins& pins);

}  // namespace tovra::awg
