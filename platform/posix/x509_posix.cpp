#include "platform/x509.h"

#include <openssl/x509.h>

#include <climits>

namespace tovra::platform {

bool is_x509_certificate_der(std::string_view der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_free(cert);
  return static_cast<std::size_t>(p - start) == der.size();
}

}  // namespace tovra::platform
