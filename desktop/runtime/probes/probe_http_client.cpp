#include "desktop/runtime/probes/probe_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "desktop/runtime/messages.h"
#include "platform/socket_error.h"

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 3;
// How long one wait for network activity lasts at most while a stop signal
// is watched: the longest a raised signal can go unnoticed.
constexpr auto kStopPollSlice = std::chrono::milliseconds(100);

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request while libcurl runs it.
struct Transfer {
  std::uint16_t status = 0;
  bool saw_redirect = false;  // a 3xx answer came in before the final one
  bool answered = false;      // the final answer's header fields are in
  bool https_start = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::uint16_t code = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return n;
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      }
      t.status = code;
    }
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  if (t.status >= 100 && t.status < 200) return n;  // an interim answer; the real one follows
  if (t.status >= 300 && t.status < 400) {
    // libcurl follows it when it names a destination; its (small) body is read.
    t.saw_redirect = true;
    return n;
  }
  // The answer is judged by its status; its body is of no use, so the
  // transfer ends here.
  t.answered = true;
  return 0;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// The reason of a request that got no answer. `os_code` is the system's
// error code that libcurl kept from the failing socket call (0: none).
std::string transport_reason(CURLcode code, long os_code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return std::string(msg::kRequestTimedOut);
  // libcurl keeps the code of the last failed socket call across attempts;
  // only these failures come from a socket call of their own.
  const bool socket_failure = code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                              code == CURLE_SSL_CONNECT_ERROR;
  const long raw = socket_failure ? os_code : 0;
  const platform::SocketErrorKind kind =
      raw != 0 ? platform::socket_error_kind(static_cast<int>(raw)) : platform::SocketErrorKind::other;
  // A handshake cut by the network is the network's failure, not TLS's.
  const bool tls = is_tls_code(code) || (code == CURLE_SSL_CONNECT_ERROR && kind == platform::SocketErrorKind::other);

  std::string_view reason = msg::kNoUsableResponse;
  using Kind = platform::SocketErrorKind;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || kind == Kind::name_not_resolved) {
    reason = msg::kDnsFailed;
  } else if (tls) {
    reason = msg::kTlsFailed;
  } else if (kind == Kind::connection_refused) {
    reason = msg::kTcpRefused;
  } else if (kind == Kind::connection_reset) {
    reason = msg::kTcpReset;
  } else if (kind == Kind::host_unreachable) {
    reason = msg::kHostUnreachable;
  } else if (kind == Kind::network_unreachable) {
    reason = msg::kNetworkUnreachable;
  } else if (kind == Kind::connection_aborted) {
    reason = msg::kTcpAborted;
  } else if (kind == Kind::timed_out) {
    reason = msg::kRequestTimedOut;
  } else if (code == CURLE_GOT_NOTHING || (code == CURLE_RECV_ERROR && raw == 0)) {
    // The peer closed the connection (with or without a TLS close) before
    // any answer.
    reason = msg::kClosedBeforeResponse;
  } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY) {
    reason = msg::kConnectFailed;
  }
  return raw != 0 ? msg::with_os_code(reason, raw) : std::string(reason);
}

std::optional<ProbeSocketAddress> socket_address(CURL* easy, CURLINFO ip_info, CURLINFO port_info) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy, ip_info, &ip) != CURLE_OK || ip == nullptr) return std::nullopt;
  if (curl_easy_getinfo(easy, port_info, &port) != CURLE_OK || port <= 0 || port > 65535) return std::nullopt;
  const auto address = net::parse_ip_address(ip);
  if (!address) return std::nullopt;
  return ProbeSocketAddress{*address, static_cast<std::uint16_t>(port)};
}

}  // namespace

struct ProbeHttpClient::Handle {
  CURL* easy = nullptr;
  Transfer transfer;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

ProbeHttpClient::ProbeHttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ProbeHttpClient::ProbeHttpClient(ProbeHttpClient&& other) noexcept = default;
ProbeHttpClient& ProbeHttpClient::operator=(ProbeHttpClient&& other) noexcept = default;
ProbeHttpClient::~ProbeHttpClient() = default;

Result<ProbeHttpClient> build_probe_http_client(std::optional<net::IpAddress> bind,
                                                std::optional<std::uint16_t> socks_port,
                                                const std::optional<SocksCredentials>& credentials,
                                                std::chrono::milliseconds limit,
                                                const std::optional<std::string>& extra_ca_pem) {
  global_init_once();
  auto handle = std::make_unique<ProbeHttpClient::Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return fail(msg::http_client_not_built(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  CURL* h = handle->easy;
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, option, value);
  };
  const long limit_ms = std::max<long>(1, static_cast<long>(limit.count()));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, limit_ms);
  opt(CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_ERRORBUFFER, handle->error);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &handle->transfer);
  opt(CURLOPT_WRITEFUNCTION, &discard_body);
  // Neither a proxy nor a proxy exception from the environment applies.
  opt(CURLOPT_NOPROXY, "");
  curl_blob ca{};
  if (extra_ca_pem) {
    ca.data = const_cast<char*>(extra_ca_pem->data());
    ca.len = extra_ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    opt(CURLOPT_CAINFO_BLOB, &ca);
  }
  if (set != CURLE_OK) return fail(msg::http_client_not_built(curl_easy_strerror(set)));

  if (socks_port) {
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(*socks_port);
    if (const CURLcode refused = curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()); refused != CURLE_OK) {
      return fail(msg::invalid_local_socks_proxy(curl_easy_strerror(refused)));
    }
    if (credentials) {
      opt(CURLOPT_PROXYUSERNAME, credentials->username.c_str());
      opt(CURLOPT_PROXYPASSWORD, credentials->password.c_str());
    }
  } else {
    opt(CURLOPT_PROXY, "");
    if (bind) {
      const std::string local = "host!" + net::address_text(*bind);
      opt(CURLOPT_INTERFACE, local.c_str());
      opt(CURLOPT_IPRESOLVE, bind->is_v4() ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    }
  }
  if (set != CURLE_OK) return fail(msg::http_client_not_built(curl_easy_strerror(set)));
  return ProbeHttpClient(std::move(handle));
}

struct ProbeRequests::Impl {
  struct Entry {
    std::unique_ptr<ProbeHttpClient::Handle> handle;
    std::optional<std::string> setup_error;  // the request could not be queued
    bool running = false;
    bool ended = false;
  };
  CURLM* multi = nullptr;
  std::vector<Entry> entries;

  ~Impl() {
    for (Entry& e : entries) {
      if (e.running) curl_multi_remove_handle(multi, e.handle->easy);
    }
    entries.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  Result<ProbeAnswer> finish(Entry& e, CURLcode code) {
    CURL* easy = e.handle->easy;
    const Transfer& t = e.handle->transfer;
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.answered)) {
      if (code == CURLE_UNSUPPORTED_PROTOCOL && t.saw_redirect && t.https_start) {
        return fail(std::string(msg::kInsecureRedirect));
      }
      long os_code = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_code);
      return fail(transport_reason(code, os_code));
    }
    ProbeAnswer answer;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 999));
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) answer.final_url = url;
    answer.local = socket_address(easy, CURLINFO_LOCAL_IP, CURLINFO_LOCAL_PORT);
    answer.remote = socket_address(easy, CURLINFO_PRIMARY_IP, CURLINFO_PRIMARY_PORT);
    return answer;
  }
};

ProbeRequests::ProbeRequests() : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->multi = curl_multi_init();
}

ProbeRequests::~ProbeRequests() = default;

void ProbeRequests::add_get(ProbeHttpClient client, const std::string& url) {
  Impl::Entry entry;
  entry.handle = std::move(client.handle_);
  CURL* h = entry.handle->easy;
  const bool https = url.starts_with("https://");
  entry.handle->transfer.https_start = https;
  // From https:// nothing but https://, so that a redirect never sends the
  // check in the clear.
  const char* protocols = https ? "https" : "http,https";
  CURLcode set = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (set == CURLE_OK) set = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  if (set == CURLE_OK) set = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (set != CURLE_OK) entry.setup_error = msg::http_client_not_built(curl_easy_strerror(set));
  impl_->entries.push_back(std::move(entry));
}

ProbeRequests::RunEnd ProbeRequests::run(const OnFinished& on_finished, std::optional<Clock::time_point> deadline,
                                         const sync::StopSignal* stop) {
  Impl& m = *impl_;
  const auto end_one = [&](std::size_t index, Result<ProbeAnswer> outcome) {
    Impl::Entry& e = m.entries[index];
    if (e.running) curl_multi_remove_handle(m.multi, e.handle->easy);
    e.running = false;
    e.ended = true;
    return on_finished(index, std::move(outcome));
  };
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    Impl::Entry& e = m.entries[i];
    if (e.ended || e.running) continue;
    if (!e.setup_error && m.multi == nullptr) e.setup_error = msg::http_client_not_built(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    if (!e.setup_error) {
      curl_easy_setopt(e.handle->easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      if (const CURLMcode added = curl_multi_add_handle(m.multi, e.handle->easy); added != CURLM_OK) {
        e.setup_error = msg::http_client_not_built(curl_multi_strerror(added));
      }
    }
    if (e.setup_error) {
      if (end_one(i, fail(*e.setup_error))) return RunEnd::decided;
      continue;
    }
    e.running = true;
  }

  const auto running_count = [&] {
    return std::count_if(m.entries.begin(), m.entries.end(), [](const Impl::Entry& e) { return e.running; });
  };
  while (running_count() > 0) {
    int still_running = 0;
    const CURLMcode performed = curl_multi_perform(m.multi, &still_running);
    if (performed != CURLM_OK) {
      // The multi handle itself broke: every request still running ends.
      for (std::size_t i = 0; i < m.entries.size(); ++i) {
        if (m.entries[i].running && end_one(i, fail(std::string(msg::kNoUsableResponse)))) return RunEnd::decided;
      }
      break;
    }
    int queued = 0;
    while (CURLMsg* done = curl_multi_info_read(m.multi, &queued)) {
      if (done->msg != CURLMSG_DONE) continue;
      char* tag = nullptr;
      curl_easy_getinfo(done->easy_handle, CURLINFO_PRIVATE, &tag);
      const auto index = reinterpret_cast<std::size_t>(tag);
      const CURLcode code = done->data.result;
      if (end_one(index, m.finish(m.entries[index], code))) return RunEnd::decided;
    }
    if (running_count() == 0) break;
    if (stop != nullptr && stop->stop_requested()) return RunEnd::limit_reached;
    auto wait = std::chrono::milliseconds(1000);
    if (stop != nullptr) wait = kStopPollSlice;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return RunEnd::limit_reached;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    curl_multi_poll(m.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  return RunEnd::all_finished;
}

}  // namespace tovra::runtime
