#pragma once
// What the last journalled write put into each state file: the record it
// was made from and the SHA-256 of the bytes. Protection makes every write
// of the same record different bytes, so the record tells whether a file is
// still up to date, and the digest whether the file still holds those bytes.

#include <memory>
#include <optional>
#include <string>

#include "desktop/state/records/server_list.h"
#include "desktop/state/records/settings.h"
#include "desktop/state/records/subscription_meta_record.h"

namespace tovra::state {

template <class Record>
struct WrittenStateFile {
  std::optional<Record> record;  // absent: not written by this process
  std::string sha256;
};

struct WrittenStateFiles {
  WrittenStateFile<TovraSettings> settings;
  WrittenStateFile<ServerList> servers;
  // Where that write put each server's protected `raw`, so that the next
  // write takes unchanged ones over from the file instead of sealing anew.
  std::shared_ptr<const SealedRawLayout> servers_layout;
  WrittenStateFile<SubscriptionMeta> subscription;
  WrittenStateFile<std::string> hwid;
};

}  // namespace tovra::state
