#pragma once
// The dependency graph of a provider's entries (detours and group members)
// with numbered nodes, and its cycle check. check_detour_graph
// (provider_graph.h) is this check over a dependency map.

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tovra::coreconfig {

// Nodes below `starts` are searched from, in order; `refs[i]` are the nodes
// node i names, in order; `names` view strings that outlive the graph.
struct DetourGraph {
  std::vector<std::string_view> names;
  std::vector<std::vector<std::size_t>> refs;
  std::size_t starts = 0;
};

// "sing-box provider outbound dependency cycle: a -> b -> a" for the first
// cycle a depth-first search finds (starts in order, references in order).
Status check_detour_cycles(const DetourGraph& graph);

// The same graph with its nodes renumbered in the byte order of their names
// (which must be unique), every node a start: the order in which
// check_detour_graph searches a dependency map.
DetourGraph in_tag_order(const DetourGraph& graph);

}  // namespace tovra::coreconfig
