#include "desktop/coreconfig/detour_graph.h"

#include <algorithm>
#include <string>
#include <utility>

#include "desktop/coreconfig/messages.h"
#include "desktop/coreconfig/provider_graph.h"
#include "desktop/coreconfig/tag_numbers.h"

namespace tovra::coreconfig {

// Depth-first without recursion: the first reference back onto the current
// path is the cycle.
Status check_detour_cycles(const DetourGraph& graph) {
  enum class Mark : unsigned char { none, on_path, done };
  std::vector<Mark> mark(graph.names.size(), Mark::none);
  struct Frame {
    std::size_t node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  for (std::size_t start = 0; start < graph.starts; ++start) {
    if (mark[start] == Mark::done) continue;
    mark[start] = Mark::on_path;
    stack.push_back(Frame{start, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::vector<std::size_t>& refs = graph.refs[top.node];
      if (top.next == refs.size()) {
        mark[top.node] = Mark::done;
        stack.pop_back();
        continue;
      }
      const std::size_t ref = refs[top.next++];
      if (mark[ref] == Mark::done) continue;
      if (mark[ref] == Mark::on_path) {
        std::string text;
        bool in_cycle = false;
        for (const Frame& f : stack) {
          in_cycle = in_cycle || f.node == ref;
          if (!in_cycle) continue;
          text += graph.names[f.node];
          text += " -> ";
        }
        text += graph.names[ref];
        return fail(msg::provider_cycle(text));
      }
      mark[ref] = Mark::on_path;
      stack.push_back(Frame{ref, 0});
    }
  }
  return ok();
}

DetourGraph in_tag_order(const DetourGraph& graph) {
  std::vector<std::size_t> order(graph.names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return graph.names[a] < graph.names[b]; });
  std::vector<std::size_t> rank(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  DetourGraph sorted;
  sorted.starts = graph.names.size();
  sorted.names.reserve(order.size());
  sorted.refs.resize(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    sorted.names.push_back(graph.names[order[r]]);
    for (std::size_t ref : graph.refs[order[r]]) sorted.refs[r].push_back(rank[ref]);
  }
  return sorted;
}

Status check_detour_graph(const DependencyMap& map) {
  // Names are numbered in the map's order; a reference to a name outside the
  // map is a node without references of its own.
  DetourGraph graph;
  TagNumbers number(map.size());
  for (const auto& [name, refs] : map) {
    number.insert(name, graph.names.size());
    graph.names.push_back(name);
  }
  graph.starts = graph.names.size();
  graph.refs.resize(graph.starts);
  std::size_t i = 0;
  for (const auto& [name, refs] : map) {
    for (const std::string& ref : refs) {
      if (number.insert(ref, graph.names.size())) {
        graph.names.push_back(ref);
        graph.refs.emplace_back();
      }
      graph.refs[i].push_back(*number.find(ref));
    }
    ++i;
  }
  return check_detour_cycles(graph);
}

}  // namespace tovra::coreconfig
