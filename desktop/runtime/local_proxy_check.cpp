#include "desktop/runtime/local_proxy_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "desktop/state/snapshot.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only the status matters; a body is read no further than this.
constexpr std::size_t kBodyLimit = 64 * 1024;

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

void add_unique(std::vector<std::string>& list, std::string_view url) {
  if (url.empty()) return;
  if (std::find(list.begin(), list.end(), url) == list.end()) list.emplace_back(url);
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void* user) {
  auto* seen = static_cast<std::size_t*>(user);
  *seen += size * count;
  // Returning less than was handed over makes libcurl stop with CURLE_WRITE_ERROR, which one_get
  // accepts once a status is known. The count runs over all calls of one transfer, not over one
  // chunk.
  return *seen > kBodyLimit ? 0 : size * count;
}

// Owns the handle, so that each early return in one_get still releases it.
struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

// One GET through the local proxy: the latency in ms, or the client's text.
Result<std::uint64_t> one_get(const std::string& url, std::uint16_t port,
                              const std::optional<SocksCredentials>& credentials, milliseconds limit,
                              const CheckEndpoints& endpoints) {
  static std::once_flag once;
  // Checks may start on several threads; the first one does the global setup and the others wait
  // for it before they create a handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy easy;
  if (easy.h == nullptr) return fail(std::string("the HTTP client could not be set up"));
  // With socks5h the proxy resolves the host name, so the check also covers name lookup behind the
  // proxy and asks no local resolver.
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  const std::string agent = "TovraDesktop/" + std::string(state::kProgramVersion);
  char error[CURL_ERROR_SIZE] = {};
  std::size_t body_seen = 0;
  CURLcode set = CURLE_OK;
  // After the first failure the remaining options are skipped, so one look at `set` before the
  // transfer covers them all and still holds the first error.
  auto opt = [&](auto option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy.h, option, value);
  };
  opt(CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is already an answer; following it would time a second request to a host that is
  // not in the list.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PROXY, proxy.c_str());
  opt(CURLOPT_NOPROXY, "");
  if (credentials) {
    opt(CURLOPT_PROXYUSERNAME, credentials->username.c_str());
    opt(CURLOPT_PROXYPASSWORD, credentials->password.c_str());
  }
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_USERAGENT, agent.c_str());
  opt(CURLOPT_FORBID_REUSE, 1L);
  // libcurl reads a timeout of 0 as no limit at all, hence the floor of 1 ms.
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(1, limit.count())));
  opt(CURLOPT_WRITEFUNCTION, &discard_body);
  opt(CURLOPT_WRITEDATA, &body_seen);
  opt(CURLOPT_ERRORBUFFER, error);
  curl_blob ca{};
  if (endpoints.extra_ca_pem) {
    ca.data = const_cast<char*>(endpoints.extra_ca_pem->data());
    ca.len = endpoints.extra_ca_pem->size();
    // libcurl keeps its own copy of the certificates, so the handle does not depend on the
    // lifetime of this blob.
    ca.flags = CURL_BLOB_COPY;
    opt(CURLOPT_CAINFO_BLOB, &ca);
  }
  if (set != CURLE_OK) return fail(std::string(curl_easy_strerror(set)));
  const auto started = Clock::now();
  const CURLcode code = curl_easy_perform(easy.h);
  long status = 0;
  // The status stays 0 when no response head arrived, which tells a body cut by discard_body from
  // a transfer that got nothing.
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  // A body cut at the limit still answered.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && status > 0)) {
    // The error buffer has the more specific text, but libcurl may leave it empty; the code's
    // general text then stands in.
    return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  // An answer in under a millisecond is reported as 1, so a success does not read as a latency of
  // 0.
  return static_cast<std::uint64_t>(std::max<milliseconds::rep>(1, took));
}

}  // namespace

std::vector<std::string> default_public_check_targets() {
  return {"https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"};
}

// Configured URLs come first and the public ones serve as fallbacks. A configured URL with a
// scheme other than https is left out without an error.
std::vector<std::string> https_check_targets(const state::TovraSettings& settings, const CheckEndpoints& endpoints) {
  std::vector<std::string> list;
  if (has_scheme(settings.health_check_url, "https")) add_unique(list, settings.health_check_url);
  if (has_scheme(settings.ping_test_url, "https")) add_unique(list, settings.ping_test_url);
  for (const std::string& url : endpoints.public_targets) add_unique(list, url);
  return list;
}

// Unlike https_check_targets this accepts a plain http ping URL, and it does not look at the
// health check URL.
std::vector<std::string> ping_target_urls(const state::TovraSettings& settings, const CheckEndpoints& endpoints) {
  std::vector<std::string> list;
  if (has_scheme(settings.ping_test_url, "https") || has_scheme(settings.ping_test_url, "http")) {
    add_unique(list, settings.ping_test_url);
  }
  for (const std::string& url : endpoints.public_targets) add_unique(list, url);
  return list;
}

Result<std::uint64_t> http_ping_request(std::uint16_t port, const std::optional<SocksCredentials>& credentials,
                                        milliseconds limit, const std::vector<std::string>& targets,
                                        const CheckEndpoints& endpoints) {
  if (targets.empty()) return fail(std::string("no check target is configured"));
  const auto deadline = Clock::now() + limit;
  std::string failures;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // The time left is split evenly over the targets not yet tried, so what a quick failure saves
    // goes to the later ones. With 9000 ms and three targets the first gets 3000; if it fails
    // after 1000, the second gets 8000 / 2 = 4000.
    const milliseconds share(left.count() / static_cast<milliseconds::rep>(targets.size() - i));
    Result<std::uint64_t> got = one_get(targets[i], port, credentials, std::max(share, milliseconds(1)), endpoints);
    if (got) return got;
    if (!failures.empty()) failures += ", ";
    failures += got.error().message;
  }
  // Reached without a failure text only when the limit had run out before the first target was
  // tried.
  if (failures.empty()) failures = "no time was left for the check";
  return fail(std::move(failures));
}

Result<std::uint64_t> tunnel_http_get_probe(const state::TovraSettings& settings, std::uint16_t port,
                                            milliseconds limit, const CheckEndpoints& endpoints) {
  const auto deadline = Clock::now() + limit;
  const std::vector<std::string> targets = https_check_targets(settings, endpoints);
  const std::optional<SocksCredentials> credentials = local_socks_credentials(settings);
  Result<std::uint64_t> first = http_ping_request(port, credentials, limit, targets, endpoints);
  if (first) return first;
  // The second pass gets only what the first left of the limit: after a failure at 2000 of 8000 ms
  // it has 6000. With nothing left, the first pass's error is returned.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return first;
  return http_ping_request(port, credentials, left, targets, endpoints);
}

Result<std::uint64_t> candidate_http_get_probe(const state::TovraSettings& settings, std::uint16_t port,
                                               const SocksCredentials& hop, milliseconds limit,
                                               const CheckEndpoints& endpoints) {
  const std::vector<std::string> targets = ping_target_urls(settings, endpoints);
  if (Result<std::uint64_t> first = http_ping_request(port, hop, limit, targets, endpoints)) return first;
  // The second pass gets the full limit again, so a failing candidate can take about twice
  // `limit`. The credentials are those of the given hop, not the ones from the settings.
  return http_ping_request(port, hop, limit, targets, endpoints);
}

}  // namespace tovra::runtime
