#pragma once
// One HTTP GET with libcurl, as an application on the user's machine would
// send it: to the client's mixed port, or with no proxy at all.

#include <chrono>
#include <string>

namespace tovra::test::e2e {

struct FetchOutcome {
  bool transferred = false;  // libcurl finished the transfer
  long status = 0;           // HTTP status code
  std::string body;
  std::string error;  // libcurl's text when not transferred; with retries,
                      // the texts of every failed attempt
};

// `proxy`: "socks5://127.0.0.1:PORT" or "http://127.0.0.1:PORT". Nothing but
// that proxy is used (the environment's proxy variables are overridden); an
// empty `proxy` sends the request straight to the URL's host, as an
// application without proxy settings does.
// `resolve`, when given, is "HOST:PORT:ADDRESS": the URL's host name has that
// address, as the application's own resolver found it.
FetchOutcome fetch_through_proxy(const std::string& proxy, const std::string& url,
                                 std::chrono::milliseconds limit = std::chrono::seconds(3),
                                 const std::string& resolve = {});

// The fetch again, up to `attempts` times, while it does not transfer. A
// freshly started sing-box closes every open connection once, when its
// network monitor first reports the default interface (which can come after
// its listeners are up); a request caught by that is sent again.
FetchOutcome fetch_with_retries(const std::string& proxy, const std::string& url, int attempts = 3,
                                const std::string& resolve = {});

}  // namespace tovra::test::e2e
