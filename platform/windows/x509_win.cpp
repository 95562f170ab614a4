#include "platform/x509.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstddef>
#include <cstdint>

namespace tovra::platform {

namespace {

// Length of the outer DER element (a SEQUENCE with a definite length), or 0.
std::size_t outer_element_size(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return 0;
  const auto first = static_cast<unsigned char>(der[1]);
  if (first < 0x80) return 2 + first;
  const std::size_t count = first & 0x7F;
  if (count == 0 || count > 4 || der.size() < 2 + count) return 0;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
  return static_cast<std::size_t>(2 + count + length);
}

}  // namespace

bool is_x509_certificate_der(std::string_view der) {
  if (der.empty() || der.size() > MAXDWORD) return false;
  // CryptoAPI may stop at the end of the certificate; bytes after it are
  // refused here, as the OpenSSL side refuses them.
  if (outer_element_size(der) != der.size()) return false;
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return false;
  CertFreeCertificateContext(cert);
  return true;
}

}  // namespace tovra::platform
