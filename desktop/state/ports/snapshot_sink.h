#pragma once
// Where pushed "snapshot" events go (the window, or the harness's output).

namespace tovra::state {

struct AppSnapshot;

// emit_snapshot is called from any thread, with or without the operation
// lock (never the data lock), and must not block: an implementation hands
// the event on (a queue, the window's message loop) and returns.
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual void emit_snapshot(const AppSnapshot& snapshot) = 0;
};

}  // namespace tovra::state
