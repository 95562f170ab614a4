/*
 * Performs single HTTP GETs with libcurl and, on top of that, a loop that repeats a GET until it
 * transfers. Every try uses a new easy handle, so no connection carries over from a failed one.
 * Success means a completed transfer, whatever the HTTP status, so an error page is returned to
 * the caller and not retried.
 */
#include "tests/coreconfig/e2e/proxy_fetch.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

namespace tovra::test::e2e {
namespace {

constexpr std::size_t kMaxBody = 64 * 1024;

// libcurl calls this for each piece of the body and treats a return value other than the piece's
// size as a write error. With 60000 bytes held, a piece of 6000 would pass the limit of 65536, so
// it is refused whole.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

}  // namespace

FetchOutcome fetch_through_proxy(const std::string& proxy, const std::string& url, std::chrono::milliseconds limit,
                                 const std::string& resolve) {
  static std::once_flag once;
  // The global setup is for the whole process and must precede the first handle; call_once keeps
  // that true when several threads fetch at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  FetchOutcome outcome;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    outcome.error = "curl_easy_init failed";
    return outcome;
  }
  // Zeroed so that an empty buffer after a failure means libcurl left no detail, and the generic
  // text for the code is used instead. It must live until the transfer ends.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &outcome.body);
  // libcurl does not copy this list, so it is freed only after the handle is cleaned up; freeing a
  // null list does nothing.
  curl_slist* pinned = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  if (pinned != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
  const CURLcode code = curl_easy_perform(curl);
  outcome.transferred = code == CURLE_OK;
  if (outcome.transferred) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  } else {
    outcome.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(pinned);
  return outcome;
}

FetchOutcome fetch_with_retries(const std::string& proxy, const std::string& url, int attempts,
                                const std::string& resolve) {
  std::string errors;
  // The count is checked after a try, so at least one is made even for zero attempts. With the
  // default of three, the worst case is about 9.4 seconds: three limits of 3 seconds and two
  // pauses of 200 ms.
  for (int attempt = 1;; ++attempt) {
    FetchOutcome outcome = fetch_through_proxy(proxy, url, std::chrono::seconds(3), resolve);
    if (outcome.transferred) return outcome;
    errors += "attempt " + std::to_string(attempt) + ": " + outcome.error + "\n";
    if (attempt >= attempts) {
      outcome.error = errors;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tovra::test::e2e
