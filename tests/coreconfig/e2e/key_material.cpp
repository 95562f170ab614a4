#include "tests/coreconfig/e2e/key_material.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <optional>
#include <string_view>

#include "common/text/text.h"
#include "tests/coreconfig/e2e/child_process.h"

namespace tovra::test::e2e {
namespace {

// The block from "-----BEGIN <label>-----" to its end line, with that line.
std::optional<std::string> pem_block(const std::string& text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t from = text.find(begin);
  const std::size_t to = text.find(end, from == std::string::npos ? 0 : from);
  if (from == std::string::npos || to == std::string::npos) return std::nullopt;
  return text.substr(from, to + end.size() - from) + "\n";
}

// The value after "<name>: " on its own line of `text`.
std::string line_value(const std::string& text, std::string_view name) {
  const std::string key = std::string(name) + ": ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return std::string(text::trim(text.substr(start, text.find('\n', start) - start)));
}

std::optional<std::string> der_sha256_hex(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  X509_free(cert);
  if (size <= 0) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size, EVP_sha256(),
                                 nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return std::nullopt;
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest_size));
}

void make(KeyMaterial& k, const std::string& sing_box) {
  const auto generate = [&](std::vector<std::string> args) -> std::optional<std::string> {
    args.insert(args.begin(), "generate");
    CommandOutcome r = run_command(sing_box, args, k.dir.path());
    if (!r.succeeded) {
      k.error = "sing-box " + args[1] + " failed: " + r.output;
      return std::nullopt;
    }
    return r.output;
  };

  const auto pair = generate({"tls-keypair", "localhost"});
  if (!pair) return;
  const auto cert = pem_block(*pair, "CERTIFICATE");
  const auto key = pem_block(*pair, "PRIVATE KEY");
  const auto digest = cert ? der_sha256_hex(*cert) : std::nullopt;
  if (!cert || !key || !digest) {
    k.error = "unexpected tls-keypair output: " + *pair;
    return;
  }
  k.certificate = k.dir / "cert.pem";
  k.private_key = k.dir / "key.pem";
  write_all(k.certificate, *cert);
  write_all(k.private_key, *key);
  k.certificate_sha256 = *digest;

  const auto reality = generate({"reality-keypair"});
  if (!reality) return;
  k.reality_private_key = line_value(*reality, "PrivateKey");
  k.reality_public_key = line_value(*reality, "PublicKey");

  const auto uuid = generate({"uuid"});
  if (!uuid) return;
  k.uuid = std::string(text::trim(*uuid));

  const auto ss = generate({"rand", "16", "--base64"});
  if (!ss) return;
  k.shadowsocks_key = std::string(text::trim(*ss));

  if (k.reality_private_key.empty() || k.reality_public_key.empty() || k.uuid.size() != 36 ||
      k.shadowsocks_key.size() != 24) {
    k.error = "unexpected sing-box generate output";
  }
}

}  // namespace

const KeyMaterial& key_material(const std::string& sing_box) {
  static const std::unique_ptr<KeyMaterial> made = [&] {
    auto k = std::make_unique<KeyMaterial>();
    make(*k, sing_box);
    return k;
  }();
  return *made;
}

}  // namespace tovra::test::e2e
