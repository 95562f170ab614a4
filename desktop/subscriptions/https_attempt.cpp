#include "desktop/subscriptions/https_attempt.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/text/text.h"
#include "desktop/subscriptions/messages.h"

namespace tovra::subscriptions {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TransferState {
  const PinnedClient* client = nullptr;
  const AttemptRequest* request = nullptr;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  bool headers_complete = false;  // the final response's header fields are in
  bool stopped_after_headers = false;
  bool too_large = false;
  bool refused_address = false;
  std::optional<Clock::time_point> request_started;
  bool request_timed_out = false;
  bool stopped = false;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> declared_length(const HeaderMap& headers) {
  auto v = headers.first("content-length");
  if (!v) return std::nullopt;
  return text::parse_plus_decimal(*v);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (st.headers_complete) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    st.headers = HeaderMap();
    st.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      if (auto v = text::parse_plus_decimal(code, 999); v && code.size() == 3) st.status = static_cast<std::uint16_t>(*v);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (st.status >= 100 && st.status < 200) return n;  // an interim response; the real one follows
    st.headers_complete = true;
    if (!st.request->wants_body(st.status)) {
      st.stopped_after_headers = true;
      return 0;
    }
    if (auto len = declared_length(st.headers)) {
      if (*len > st.request->body_limit) {
        st.too_large = true;
        return 0;
      }
      st.body.reserve(static_cast<std::size_t>(*len));
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !st.headers.empty()) {
    st.headers.continue_last(trim_ows(line));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  st.headers.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const std::size_t n = size * count;
  const std::size_t room = st.request->body_limit > st.body.size() ? st.request->body_limit - st.body.size() : 0;
  if (n > room) {
    st.too_large = true;
    return 0;
  }
  st.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& st = *static_cast<TransferState*>(user);
  if (st.request->stop != nullptr && st.request->stop->load()) {
    st.stopped = true;
    return 1;
  }
  const auto now = Clock::now();
  if (now >= st.request->deadline) return 1;
  if (st.request_started && now - *st.request_started > st.request->request_limit) {
    st.request_timed_out = true;
    return 1;
  }
  return 0;
}

// The request limit runs from the moment the connection is up.
int on_prereq(void* user, char*, char*, int, int) {
  auto& st = *static_cast<TransferState*>(user);
  st.request_started = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Only the hop's checked addresses get a socket, whatever curl would try.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto& st = *static_cast<TransferState*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::optional<SocketAddress> target;
  const auto* raw = reinterpret_cast<const unsigned char*>(&address->addr);
  // sockaddr_in and sockaddr_in6 share the leading family and port; the
  // address sits at byte 4 (IPv4) or 8 (IPv6) on every supported OS.
  if (address->family == AF_INET && address->addrlen >= 8) {
    IpAddress a = ipv4_address(raw[4], raw[5], raw[6], raw[7]);
    target = SocketAddress{a, static_cast<std::uint16_t>(raw[2] << 8 | raw[3])};
  } else if (address->family == AF_INET6 && address->addrlen >= 24) {
    IpAddress a;
    a.family = IpFamily::v6;
    std::memcpy(a.bytes.data(), raw + 8, 16);
    target = SocketAddress{a, static_cast<std::uint16_t>(raw[2] << 8 | raw[3])};
  }
  const auto& allowed = st.client->addresses;
  if (!target || std::find(allowed.begin(), allowed.end(), *target) == allowed.end()) {
    st.refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& item) {
    curl_slist* next = curl_slist_append(list, item.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

AttemptOutcome perform_https_attempt(const PinnedClient& client, const AttemptRequest& request) {
  AttemptOutcome out;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(value)) {
      out.kind = AttemptOutcome::Kind::TransportFailure;
      out.error = msg::header_value_invalid(name);
      return out;
    }
  }
  global_init_once();
  EasyHandle easy;
  CurlList headers, resolve;
  bool built = easy.h != nullptr;
  for (const auto& [name, value] : request.headers)
    // "Name;" is curl's way to send a field with an empty value.
    built = built && headers.add(value.empty() ? name + ";" : name + ": " + value);
  if (built && client.host_is_name) {
    std::string entry = client.host + ":" + std::to_string(client.port) + ":";
    for (std::size_t i = 0; i < client.addresses.size(); ++i) {
      if (i > 0) entry += ',';
      const auto& a = client.addresses[i].address;
      const std::string text = net::address_text(a);
      entry += a.family == IpFamily::v6 ? "[" + text + "]" : text;
    }
    built = resolve.add(entry);
  }
  if (!built) {
    out.kind = AttemptOutcome::Kind::ClientFailed;
    return out;
  }

  TransferState st;
  st.client = &client;
  st.request = &request;
  char error[CURL_ERROR_SIZE] = {};
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
  const bool deadline_is_backstop = remaining < request.connect_limit + request.request_limit;
  const long backstop =
      static_cast<long>(std::max<std::int64_t>(1, std::min(remaining, request.connect_limit + request.request_limit).count()));
  CURL* h = easy.h;
  CURLcode set = CURLE_OK;
  auto opt = [&](auto option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, option, value);
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PROXY, "");  // no proxy at all, configured or from the environment
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  opt(CURLOPT_TIMEOUT_MS, backstop);
  opt(CURLOPT_HTTPHEADER, headers.list);
  if (request.post_body) {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    opt(CURLOPT_POSTFIELDS, request.post_body->data());
  }
  if (resolve.list != nullptr) opt(CURLOPT_RESOLVE, resolve.list);
  opt(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  opt(CURLOPT_OPENSOCKETDATA, &st);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &st);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &st);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &st);
  opt(CURLOPT_PREREQFUNCTION, &on_prereq);
  opt(CURLOPT_PREREQDATA, &st);
  opt(CURLOPT_ERRORBUFFER, error);
  curl_blob ca{};
  if (client.extra_ca_pem) {
    ca.data = const_cast<char*>(client.extra_ca_pem->data());
    ca.len = client.extra_ca_pem->size();
    ca.flags = CURL_BLOB_COPY;
    opt(CURLOPT_CAINFO_BLOB, &ca);
  }
  if (set != CURLE_OK) {
    out.kind = AttemptOutcome::Kind::ClientFailed;
    return out;
  }

  const CURLcode code = curl_easy_perform(h);
  if (st.too_large) {
    out.kind = AttemptOutcome::Kind::TooLarge;
    return out;
  }
  if (st.stopped) {
    out.kind = AttemptOutcome::Kind::Interrupted;
    return out;
  }
  // curl's own timer may fire a hair before our clock reaches the deadline.
  const bool deadline_cut = (code == CURLE_OPERATION_TIMEDOUT && deadline_is_backstop) ||
                            (code == CURLE_ABORTED_BY_CALLBACK && !st.request_timed_out);
  if (deadline_cut || Clock::now() >= request.deadline) {
    out.kind = AttemptOutcome::Kind::TimedOut;
    return out;
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && st.stopped_after_headers)) {
    out.kind = AttemptOutcome::Kind::Response;
    out.status = st.status;
    out.headers = std::move(st.headers);
    out.body = std::move(st.body);
    return out;
  }
  if (st.headers_complete) {
    out.kind = AttemptOutcome::Kind::Interrupted;
    return out;
  }
  out.kind = AttemptOutcome::Kind::TransportFailure;
  if (st.refused_address)
    out.error = msg::kUncheckedAddressRefused;
  else if (st.request_timed_out)
    out.error = msg::kRequestTimedOut;
  else
    out.error = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  return out;
}

bool is_valid_location(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

}  // namespace tovra::subscriptions
