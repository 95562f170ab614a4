#pragma once
// A core's error log holds the output of every run, appended. What went
// wrong with the current run is read only from where that run began, so an
// earlier run's failure is never shown as today's.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/process.h"

namespace tovra::runtime {

// Where the next run's output begins: the log's size now (0 when missing).
std::uint64_t core_log_run_start(const std::filesystem::path& log);

// The last `max_lines` lines (split at "\n", kept in file order, joined with
// "\n") of what was written from `run_start` on, read from at most the last
// `max_bytes` of that part. A log shorter than `run_start` has been replaced
// and is read from its beginning. Error: the file cannot be read.
Result<std::string> read_run_tail(const std::filesystem::path& log, std::uint64_t run_start,
                                  std::size_t max_lines = 24, std::size_t max_bytes = 64 * 1024);

// What a stopped sing-box means for the user: the last error text and
// whether the wish to stay connected ends with it.
struct CoreStopReport {
  std::string last_error;
  bool ends_wanted_connection = false;
};
// `error_tail` is the current run's tail (empty when it could not be read);
// `early`: the core stopped within 10 s of its start. A permission problem,
// a rejected deprecated configuration, a panic or an early stop end the
// wish to stay connected; any other stop keeps it, so a reconnect follows.
CoreStopReport describe_sing_box_stop(const platform::ExitStatus& status, std::string_view error_tail, bool early);

}  // namespace tovra::runtime
