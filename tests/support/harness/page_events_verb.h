#pragma once
// tovra-harness --page-events SNAPSHOT_JSON...: prints, one line per file,
// the page event lines the window sends for these snapshots pushed one
// after another, so a measurement of the page takes what the window really
// sends.

namespace tovra::harness {

// Exit status: 0 printed, 1 a file that is no snapshot (its text on
// standard error).
int print_page_events(int count, char** files);

}  // namespace tovra::harness
