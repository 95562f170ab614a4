#pragma once
// The configurations a core has accepted during this program's run, so that
// a start does not have a core check again what it accepted before: a
// provider's profile, say, is checked once for each change of its document
// or of the settings, not at every connect.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/coreconfig/connection_files.h"
#include "desktop/coreconfig/engine_table.h"

namespace tovra::runtime {

// What a verdict is about: the core, the pin of the program that judged
// (which names its bytes), and the digest of the configuration's text with
// the values every run picks afresh masked (the loopback ports of the hop
// and of the control API, the hop's credentials). Such values do not decide
// whether a core accepts a configuration, and without the mask no text
// would ever be seen twice.
std::string check_verdict_key(coreconfig::Core core, std::string_view pin, std::string_view text,
                              const coreconfig::ConnectionInputs& inputs);

// The text with each of the run's fresh values replaced: a port wherever its
// digits stand alone (not inside a longer number), a credential wherever
// it occurs.
std::string mask_fresh_values(std::string_view text, const coreconfig::ConnectionInputs& inputs);

// The keys of the latest accepted configurations; thread-safe.
class CheckVerdicts {
 public:
  bool accepted(const std::string& key) const;
  void remember(std::string key);

 private:
  // Enough for the servers a user switches between; the oldest go first.
  static constexpr std::size_t kKept = 32;
  mutable std::mutex m_;
  std::deque<std::string> keys_;
};

}  // namespace tovra::runtime
