/*
 * Makes a throw-away certificate chain and runs a scripted TLS server on a port of its own. The
 * constructor loads the leaf, binds the socket and starts an accepting thread, which gives each
 * connection another thread. That thread does the handshake, reads one request, records it, asks
 * the handler for a response, sends it and closes. The handler therefore runs on connection
 * threads, possibly several at once, and must cope with that. One mutex guards the recorded
 * requests and the thread list, and an atomic flag tells all threads to give up when the server is
 * destroyed.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <stdexcept>

namespace tovra::test {
namespace {

// The data pointer belongs to the memory BIO, so the bytes are copied into the string before the
// BIO is freed.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// No cipher and no passphrase are given, so the key is written unencrypted and the server can load
// it without a password callback.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// `issuer` supplies what some extensions derive from the signing certificate: the leaf's authority
// key identifier is taken from the root's subject key identifier, so the root must have that one
// first. X509_add_ext stores a copy, hence the free here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer, adds extensions,
// signs and frees it. Version value 2 means X.509 v3, which extensions need. It is valid from an
// hour ago, which tolerates a clock slightly behind, until a day from now.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Tovra Test Root", 1);
  // The root names itself as issuer and is signed with its own key, which makes it self-signed.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes after the last extension, because the signature covers them and a later change
  // would break it.
  X509_sign(ca, ca_key, EVP_sha256());

  X509* leaf = new_cert(leaf_key, dns_names.empty() ? "127.0.0.1" : dns_names.front().c_str(), 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  // An IPv4 literal among the names is the certificate's address besides
  // 127.0.0.1 (a server of a test's namespace), any other a DNS name.
  std::string san;
  for (const auto& n : dns_names) {
    in_addr parsed{};
    san += (inet_pton(AF_INET, n.c_str(), &parsed) == 1 ? "IP:" : "DNS:") + n + ",";
  }
  san += "IP:127.0.0.1";
  add_ext(leaf, ca, NID_subject_alt_name, san);
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
  // Signed with the root's key, not the leaf's own, so a client that trusts the root accepts the
  // leaf.
  X509_sign(leaf, ca_key, EVP_sha256());

  TestCertificates out{to_pem(ca), to_pem(leaf), key_pem(leaf_key)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return out;
}

std::vector<std::string> SeenRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) out.push_back(v);
  return out;
}

std::string SeenRequest::host() const {
  auto v = values("host");
  if (v.empty()) return {};
  auto colon = v.front().rfind(':');
  return colon == std::string::npos ? v.front() : v.front().substr(0, colon);
}

// State shared by the accepting thread, the connection threads and the owner. `m` guards
// `connections` and `seen`; `handler` and `ctx` are set before the first thread starts and stay
// unchanged while threads run, so they are read without it.
struct HttpsServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex m;
  std::vector<std::thread> connections;
  std::vector<SeenRequest> seen;

  void serve(int fd) {
    // A blocked socket read or write gives up after 5 seconds, so a silent client cannot hold this
    // thread, and the destructor that joins it, for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as a client that rejects the certificate, skips the answer but
    // still goes through the clean-up. SSL_free does not close a descriptor given by SSL_set_fd,
    // so it is closed separately.
    if (SSL_accept(ssl) == 1) answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }

  // False means that the server is stopping or the client is gone; callers then drop the rest of
  // the answer.
  bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      if (stopping) return false;
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(SSL* ssl) {
    std::string in;
    char buf[4096];
    // Reads until the blank line that ends the head; the last read may already have brought part
    // of the body. A head that grows past 1 MiB without ending is dropped unanswered.
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (in.size() > 1 << 20) return;
    }
    SeenRequest req;
    // These views point into `in`, which may move when the body is appended below, so all that is
    // kept is copied into `req` first and only the size of `head` is used later.
    std::string_view head(in.data(), in.find("\r\n\r\n"));
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the method is the first 3
    // characters and the target the 6 from position 4.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view field = rest.substr(0, e);
      auto colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    // A body of a declared length (a POST) is read whole before the answer.
    const std::size_t body_start = head.size() + 4;
    if (auto declared = req.values("Content-Length"); !declared.empty()) {
      const std::size_t length = std::stoul(declared.front());
      if (length > 1 << 20) return;
      // Counts from the start of the head: with a 96-byte head and a length of 20 the body starts
      // at 100, and reading goes on until 120 bytes are in.
      while (in.size() < body_start + length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      req.body = in.substr(body_start, length);
    }
    {
      // Recorded before the handler runs, so a client that has its answer, or was dropped, finds
      // its request in requests(). The lock ends with this block, which keeps a slow handler from
      // blocking other connections and lets it call requests() itself.
      std::lock_guard lk(m);
      seen.push_back(req);
    }
    ScriptedResponse r = handler(req);
    if (r.answer_delay.count() > 0 && !pause(r.answer_delay)) return;
    if (r.drop) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : r.headers) {
      if (lower(n) == "content-length") has_length = true;
      out += n + ": " + v + "\r\n";
    }
    // Announces the full body even when cut_after shortens it: a body of 1000 bytes cut after 300
    // is declared as 1000, so the client sees a truncated transfer.
    if (r.send_length && !has_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!write_all(ssl, out)) return;
    std::string_view body = r.body;
    if (r.cut_after && *r.cut_after < body.size()) body = body.substr(0, *r.cut_after);
    // A chunk size of 0 makes the whole body one piece; a size of 4 sends 10 bytes as 4, 4 and 2,
    // each after its pause.
    const std::size_t step = r.chunk_size == 0 ? body.size() : r.chunk_size;
    while (!body.empty()) {
      if (r.chunk_pause.count() > 0 && !pause(r.chunk_pause)) return;
      std::string_view piece = body.substr(0, step);
      if (!write_all(ssl, piece)) return;
      body.remove_prefix(piece.size());
    }
  }

  // Sleeps in short steps so that a stopping server does not wait out a
  // long script.
  bool pause(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Once this returns, the socket is listening and the port is known, so a client can connect at
// once. Any failure to load the certificate or set up the address or socket throws.
HttpsServer::HttpsServer(const TestCertificates& certs, Handler handler, const std::string& listen_address)
    : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-answer must not end the test process; the
  // program ignores SIGPIPE process-wide for the same reason.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->handler = std::move(handler);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1)
    throw std::runtime_error("test server certificate");
  // The context holds its own references to the certificate and key, so the local ones can be
  // released.
  X509_free(cert);
  EVP_PKEY_free(key);

  impl_->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, listen_address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("test server address");
  // Port 0 lets the system pick a free one, so tests running side by side do not collide;
  // getsockname below reads back which it was.
  addr.sin_port = 0;
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("test server socket");
  socklen_t len = sizeof addr;
  getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when all it uses is in place. It holds a plain pointer to Impl, which stays
  // valid because the destructor joins this thread first.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      int fd = accept(impl->listen_fd, nullptr, nullptr);
      // An accept that fails while the server is running is simply tried again; during shutdown it
      // is the signal to end.
      if (fd < 0) {
        if (impl->stopping) return;
        continue;
      }
      std::lock_guard lk(impl->m);
      impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

HttpsServer::~HttpsServer() {
  // Set before the socket is shut down, so that the accepting thread, woken from accept by the
  // shutdown, sees the flag and ends.
  impl_->stopping = true;
  shutdown(impl_->listen_fd, SHUT_RDWR);
  close(impl_->listen_fd);
  impl_->acceptor.join();
  // With the accepting thread joined, the list can no longer grow. It is moved out and joined
  // without the lock, since a connection thread may still need `m` to record its request and would
  // otherwise deadlock with the join.
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->m);
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  // Freed only after the joins, because connection threads create their SSL objects from it.
  SSL_CTX_free(impl_->ctx);
}

// Hands out a copy made under the lock, so the caller can go through it while connections add
// more.
std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->seen;
}

}  // namespace tovra::test
