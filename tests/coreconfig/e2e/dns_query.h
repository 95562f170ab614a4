#pragma once
// One DNS question for a name's IPv4 addresses over UDP, as an application's
// stub resolver sends it; the A records of the answer.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovra::test::e2e {

struct DnsAnswer {
  bool answered = false;               // a reply to this question came back
  int rcode = 0;                       // its response code
  std::vector<std::string> addresses;  // its A records, dotted
  std::string error;                   // why there is no reply
};

// Sends the question to server:port from the calling thread (so from its
// network namespace) and waits up to `limit` for the reply.
DnsAnswer query_a_records(const std::string& server, std::uint16_t port, const std::string& name,
                          std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace tovra::test::e2e
