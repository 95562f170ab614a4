#pragma once
// A small HTTPS server on 127.0.0.1 (or another address of a test's own
// network namespace) for tests of the program's HTTPS
// clients: a throw-away CA and server certificate made at run time, one
// thread per connection, one scripted answer per request (status, fields,
// body, optionally dribbled slowly or cut short). Linux only (OpenSSL).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovra::test {

struct TestCertificates {
  std::string ca_pem;         // the root to trust
  std::string cert_pem;       // the server's leaf, signed by the root
  std::string key_pem;        // the leaf's private key
};
// A fresh root and a leaf for `dns_names` and the address 127.0.0.1; an
// IPv4 literal among the names is one more address of the leaf.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names);

struct SeenRequest {
  std::string method;
  std::string target;  // "/path?query"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;  // of a request that declares its length
  // Every value of `name` (compared without regard to case), in order.
  std::vector<std::string> values(std::string_view name) const;
  std::string host() const;  // the Host field without its port
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length is sent unless a field of that name is given, or this is
  // false (then the body ends when the connection closes).
  bool send_length = true;
  // Body in pieces of this size with this pause before each (0: in one go).
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_pause{0};
  // Only this many body bytes are sent before the connection is closed.
  std::optional<std::size_t> cut_after;
  // Nothing is answered for this long after the request has been read.
  std::chrono::milliseconds answer_delay{0};
  // The connection is closed without any answer.
  bool drop = false;
};

class HttpsServer {
 public:
  using Handler = std::function<ScriptedResponse(const SeenRequest&)>;
  // Listens on `listen_address` (IPv4), on a port the system picks.
  HttpsServer(const TestCertificates& certs, Handler handler, const std::string& listen_address = "127.0.0.1");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tovra::test
