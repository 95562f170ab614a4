#include "desktop/app/app_context_thread.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>

namespace tovra::app {

namespace {

struct ContextJob {
  const frontend::EmbeddedTable* files;
  std::optional<AppContext> context;
  std::string error;
};

void* run_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_app_context(*job->files);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown exception";
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_app_context_on_thread(const frontend::EmbeddedTable& files) {
  ContextJob job{&files, std::nullopt, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                    pthread_create(&thread, &attr, run_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return fail("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) return fail("building the application context failed: " + job.error);
  return std::move(*job.context);
}

}  // namespace tovra::app
