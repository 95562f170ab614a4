#include "desktop/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/text/text.h"
#include "desktop/http/messages.h"

namespace tovra::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for network activity lasts at most while a stop signal
// is watched: the longest a raised signal can go unnoticed.
constexpr auto kStopPollSlice = std::chrono::milliseconds(100);

std::once_flag g_curl_init;

void global_init_once() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlList {
  curl_slist* list = nullptr;
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& item) {
    curl_slist* next = curl_slist_append(list, item.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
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

Failure failure_of(CURLcode code) {
  if (is_tls_code(code)) return Failure::tls_failed;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::resolve_failed;
    case CURLE_SSL_CONNECT_ERROR: return Failure::tls_connect_failed;
    case CURLE_COULDNT_CONNECT: return Failure::connect_failed;
    case CURLE_RECV_ERROR: return Failure::receive_failed;
    case CURLE_SEND_ERROR: return Failure::send_failed;
    case CURLE_GOT_NOTHING: return Failure::nothing_received;
    case CURLE_PROXY: return Failure::proxy_failed;
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::unsupported_protocol;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: return Failure::aborted;
    default: return Failure::other;
  }
}

std::optional<SocketAddress> socket_address(CURL* easy, CURLINFO ip_info, CURLINFO port_info) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy, ip_info, &ip) != CURLE_OK || ip == nullptr) return std::nullopt;
  if (curl_easy_getinfo(easy, port_info, &port) != CURLE_OK || port <= 0 || port > 65535) return std::nullopt;
  const auto address = net::parse_ip_address(ip);
  if (!address) return std::nullopt;
  return SocketAddress{*address, static_cast<std::uint16_t>(port)};
}

}  // namespace

struct Transfer::State {
  Request request;
  CURL* easy = nullptr;
  CurlList header_list;
  CurlList resolve_list;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<Clock::time_point> request_started;
  Outcome out;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // The outcome once libcurl has ended the transfer with `code`.
  Outcome finish(CURLcode code) {
    Outcome o = std::move(out);
    out = Outcome{};
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && o.stopped_after_head)) {
      o.failure = failure_of(code);
      o.error = msg::transfer_failed(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &o.os_error);
    }
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) o.final_url = url;
    o.local = socket_address(easy, CURLINFO_LOCAL_IP, CURLINFO_LOCAL_PORT);
    o.remote = socket_address(easy, CURLINFO_PRIMARY_IP, CURLINFO_PRIMARY_PORT);
    return o;
  }
};

namespace {

using State = Transfer::State;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<State*>(user);
  Outcome& o = st.out;
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (o.head_complete || line.empty()) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    o.headers = HeaderMap();
    o.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::uint16_t code = 0;
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return n;
        code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      }
      o.status = code;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (o.status >= 100 && o.status < 200) return n;  // an interim answer; the real one follows
    if (st.request.max_redirects > 0 && o.status >= 300 && o.status < 400) {
      // libcurl follows it when it names a destination; its (small) body is read.
      o.saw_redirect = true;
      return n;
    }
    o.head_complete = true;
    if (!st.request.wants_body || !st.request.wants_body(o.status)) {
      o.stopped_after_head = true;
      return 0;
    }
    if (auto len = declared_length(o.headers)) {
      if (*len > st.request.body_limit) {
        o.too_large = true;
        return 0;
      }
      o.body.reserve(static_cast<std::size_t>(*len));
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !o.headers.empty()) {
    o.headers.continue_last(trim_ows(line));
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  o.headers.add(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<State*>(user);
  Outcome& o = st.out;
  const std::size_t n = size * count;
  if (!o.head_complete) return n;  // the body of a redirect being followed
  const std::size_t limit = st.request.body_limit;
  const std::size_t room = limit > o.body.size() ? limit - o.body.size() : 0;
  if (n > room) {
    o.too_large = true;
    return 0;
  }
  o.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& st = *static_cast<State*>(user);
  if (st.request.stop != nullptr && st.request.stop->load()) {
    st.out.stopped = true;
    return 1;
  }
  const auto now = Clock::now();
  if (st.request.deadline && now >= *st.request.deadline) {
    st.out.deadline_passed = true;
    return 1;
  }
  if (st.request.request_limit && st.request_started && now - *st.request_started > *st.request.request_limit) {
    st.out.request_timed_out = true;
    return 1;
  }
  return 0;
}

// The request limit runs from the moment the connection is up.
int on_prereq(void* user, char*, char*, int, int) {
  auto& st = *static_cast<State*>(user);
  st.request_started = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Only the allowed addresses get a socket, whatever libcurl would try.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto& st = *static_cast<State*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::optional<SocketAddress> target;
  const auto* raw = reinterpret_cast<const unsigned char*>(&address->addr);
  // sockaddr_in and sockaddr_in6 share the leading family and port; the
  // address sits at byte 4 (IPv4) or 8 (IPv6) on every supported OS.
  const auto port = static_cast<std::uint16_t>(raw[2] << 8 | raw[3]);
  if (address->family == AF_INET && address->addrlen >= 8) {
    net::IpAddress a;
    std::memcpy(a.bytes.data(), raw + 4, 4);
    target = SocketAddress{a, port};
  } else if (address->family == AF_INET6 && address->addrlen >= 24) {
    net::IpAddress a;
    a.family = net::IpFamily::v6;
    std::memcpy(a.bytes.data(), raw + 8, 16);
    target = SocketAddress{a, port};
  }
  const auto& allowed = *st.request.allowed_addresses;
  if (!target || std::find(allowed.begin(), allowed.end(), *target) == allowed.end()) {
    st.out.refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

std::string resolve_entry(const PinnedHost& pin) {
  std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const std::string text = net::address_text(pin.addresses[i]);
    entry += pin.addresses[i].is_v4() ? text : "[" + text + "]";
  }
  return entry;
}

// Options set one after another; the first that libcurl refuses is kept and
// the rest are skipped.
struct OptionSetter {
  CURL* handle;
  CURLcode set = CURLE_OK;
  template <class T>
  void operator()(CURLoption option, T value) {
    if (set == CURLE_OK) set = curl_easy_setopt(handle, option, value);
  }
};

// What is asked and how: the address and its protocols, redirects, the
// certificate checks, the time limits, the header fields, a body to post,
// the pinned addresses.
void set_request_options(OptionSetter& opt, State& st) {
  const Request& r = st.request;
  opt(CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name is still being looked up (by its time
  // limit, a decided group, a stop) would otherwise wait, in its removal,
  // for the resolver's thread to finish whatever the system's resolver
  // does: this leaves that thread to end on its own.
  opt(CURLOPT_QUICK_EXIT, 1L);
  if (!r.url.empty()) {
    opt(CURLOPT_URL, r.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
    opt(CURLOPT_REDIR_PROTOCOLS_STR, r.protocols.c_str());
  }
  opt(CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  if (r.max_redirects > 0) opt(CURLOPT_MAXREDIRS, r.max_redirects);
  opt(CURLOPT_SSL_VERIFYPEER, r.accept_any_certificate ? 0L : 1L);
  opt(CURLOPT_SSL_VERIFYHOST, r.accept_any_certificate ? 0L : 2L);
  if (r.head) opt(CURLOPT_NOBODY, 1L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(r.connect_timeout.count())));
  opt(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(r.total_timeout.count())));
  if (st.header_list.list != nullptr) opt(CURLOPT_HTTPHEADER, st.header_list.list);
  if (r.post_body) {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.post_body->size()));
    opt(CURLOPT_POSTFIELDS, r.post_body->data());
  }
  if (st.resolve_list.list != nullptr) opt(CURLOPT_RESOLVE, st.resolve_list.list);
}

// The callbacks over the transfer's state: the sockets it may open, the
// header fields and the body as they come, the stop, deadline and request
// limit checks, the error text.
void set_callbacks(OptionSetter& opt, State& st) {
  const Request& r = st.request;
  State* self = &st;
  if (r.allowed_addresses) {
    opt(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    opt(CURLOPT_OPENSOCKETDATA, self);
  }
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, self);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, self);
  if (r.deadline || r.request_limit || r.stop != nullptr) {
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, self);
  }
  if (r.request_limit) {
    opt(CURLOPT_PREREQFUNCTION, &on_prereq);
    opt(CURLOPT_PREREQDATA, self);
  }
  opt(CURLOPT_ERRORBUFFER, st.error);
}

// Neither a proxy nor a proxy exception from the environment applies; an
// extra root is trusted beside the system's.
void set_trust_options(OptionSetter& opt, const Request& r) {
  opt(CURLOPT_NOPROXY, "");
  if (r.extra_ca_pem) {
    curl_blob ca{};
    ca.data = const_cast<char*>(r.extra_ca_pem->data());
    ca.len = r.extra_ca_pem->size();
    ca.flags = CURL_BLOB_COPY;  // copied at once: the blob need not outlive this
    opt(CURLOPT_CAINFO_BLOB, &ca);
  }
}

// The local SOCKS5 proxy, or no proxy at all (configured or from the
// environment) and the local address to send from.
std::optional<SetupError> set_route_options(OptionSetter& opt, const Request& r) {
  if (r.socks) {
    const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(r.socks->port);
    if (const CURLcode refused = curl_easy_setopt(opt.handle, CURLOPT_PROXY, proxy.c_str()); refused != CURLE_OK) {
      return SetupError{SetupError::Stage::proxy, curl_easy_strerror(refused)};
    }
    if (r.socks->username) opt(CURLOPT_PROXYUSERNAME, r.socks->username->c_str());
    if (r.socks->password) opt(CURLOPT_PROXYPASSWORD, r.socks->password->c_str());
    return std::nullopt;
  }
  opt(CURLOPT_PROXY, "");
  if (r.bind) {
    const std::string local = "host!" + net::address_text(*r.bind);
    opt(CURLOPT_INTERFACE, local.c_str());
    opt(CURLOPT_IPRESOLVE, r.bind->is_v4() ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
  }
  return std::nullopt;
}

}  // namespace

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

std::expected<Transfer, SetupError> Transfer::open(Request request) {
  global_init_once();
  auto st = std::make_unique<State>();
  st->request = std::move(request);
  const Request& r = st->request;
  st->easy = curl_easy_init();
  if (st->easy == nullptr) return std::unexpected(SetupError{SetupError::Stage::handle, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});

  bool built = true;
  for (const auto& [name, value] : r.headers)
    // "Name;" is libcurl's way to send a field with an empty value.
    built = built && st->header_list.add(value.empty() ? name + ";" : name + ": " + value);
  if (built && r.pinned) built = st->resolve_list.add(resolve_entry(*r.pinned));
  if (!built) return std::unexpected(SetupError{SetupError::Stage::options, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});

  OptionSetter opt{st->easy};
  set_request_options(opt, *st);
  set_callbacks(opt, *st);
  set_trust_options(opt, r);
  if (opt.set != CURLE_OK) return std::unexpected(SetupError{SetupError::Stage::options, curl_easy_strerror(opt.set)});
  if (std::optional<SetupError> refused = set_route_options(opt, r)) return std::unexpected(std::move(*refused));
  if (opt.set != CURLE_OK) return std::unexpected(SetupError{SetupError::Stage::options, curl_easy_strerror(opt.set)});
  return Transfer(std::move(st));
}

std::optional<std::string> Transfer::set_target(const std::string& url, const std::string& protocols) {
  CURL* h = state_->easy;
  CURLcode set = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (set == CURLE_OK) set = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  if (set == CURLE_OK) set = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  if (set != CURLE_OK) return std::string(curl_easy_strerror(set));
  return std::nullopt;
}

Outcome Transfer::perform() { return state_->finish(curl_easy_perform(state_->easy)); }

struct TransferGroup::Impl {
  struct Entry {
    std::unique_ptr<Transfer::State> state;
    bool running = false;
    bool ended = false;
  };
  CURLM* multi = nullptr;
  std::vector<Entry> entries;

  ~Impl() {
    for (Entry& e : entries) {
      if (e.running) curl_multi_remove_handle(multi, e.state->easy);
    }
    entries.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

TransferGroup::TransferGroup() : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->multi = curl_multi_init();
}

TransferGroup::~TransferGroup() = default;

std::size_t TransferGroup::add(Transfer transfer) {
  impl_->entries.push_back(Impl::Entry{std::move(transfer.state_)});
  return impl_->entries.size() - 1;
}

TransferGroup::RunEnd TransferGroup::run(const OnFinished& on_finished, std::optional<Clock::time_point> deadline,
                                         const sync::StopSignal* stop) {
  Impl& m = *impl_;
  const auto end_one = [&](std::size_t index, Outcome outcome) {
    Impl::Entry& e = m.entries[index];
    if (e.running) curl_multi_remove_handle(m.multi, e.state->easy);
    e.running = false;
    e.ended = true;
    return on_finished(index, std::move(outcome));
  };
  const auto setup_failure = [](std::string cause) {
    Outcome o;
    o.failure = Failure::setup_failed;
    o.error = std::move(cause);
    return o;
  };
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    Impl::Entry& e = m.entries[i];
    if (e.ended || e.running) continue;
    if (m.multi == nullptr) {
      if (end_one(i, setup_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY)))) return RunEnd::decided;
      continue;
    }
    curl_easy_setopt(e.state->easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    if (const CURLMcode added = curl_multi_add_handle(m.multi, e.state->easy); added != CURLM_OK) {
      if (end_one(i, setup_failure(curl_multi_strerror(added)))) return RunEnd::decided;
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
      // The multi handle itself broke: every transfer still running ends.
      for (std::size_t i = 0; i < m.entries.size(); ++i) {
        if (!m.entries[i].running) continue;
        Outcome o;
        o.failure = Failure::other;
        o.error = msg::transfer_failed(std::string(curl_multi_strerror(performed)));
        if (end_one(i, std::move(o))) return RunEnd::decided;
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
      if (end_one(index, m.entries[index].state->finish(code))) return RunEnd::decided;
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

}  // namespace tovra::http
