#pragma once
// The application context is built on a thread of its own with an 8 MiB
// stack while the starting thread waits, so its size does not depend on the
// stack the starting thread happens to have.

#include "common/result.h"
#include "desktop/app/app_context.h"

namespace tovra::app {

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Fails with "unable to create thread with 8MiB stack" when the thread
// cannot be made, or with what went wrong inside it.
Result<AppContext> build_app_context_on_thread(const frontend::EmbeddedTable& files);

}  // namespace tovra::app
