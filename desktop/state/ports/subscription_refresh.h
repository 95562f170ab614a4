#pragma once
// The upkeep poll's refresh of the saved subscription, which the runtime's
// poll drives and the subscriptions carry out (an abstract class the
// subscriptions implement; tests use a scripted fake). The answer is
// downloaded with no lock held, so a slow provider never holds up
// disconnect or quit, and kept as a pending store until the operation lock
// is held.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/state/records/server.h"
#include "desktop/state/records/subscription_meta_record.h"

namespace tovra::state {

// Where the subscription's loads stood when one began (the counters of the
// data record); the subscriptions decide from it whether the answer is still
// wanted when it has arrived.
struct SubscriptionTicket {
  std::uint64_t requests = 0;
  std::uint64_t stores = 0;
  bool from_command = false;
};

// A downloaded answer for one subscription address, not stored yet.
struct PendingSubscriptionStore {
  std::string url;
  std::vector<TovraServer> servers;  // may be empty
  SubscriptionMeta meta;
  SubscriptionTicket ticket;
};

class DueSubscriptionRefresh {
 public:
  virtual ~DueSubscriptionRefresh() = default;
  // Downloads and reads the subscription at `url`, holding no lock; the
  // error says why the download failed.
  virtual Result<PendingSubscriptionStore> download(const std::string& url) = 0;
  // Stores the answer as a due refresh of the saved address; the caller
  // holds the operation lock. The error is the store's text.
  virtual Status store(PendingSubscriptionStore pending) = 0;
};

}  // namespace tovra::state
