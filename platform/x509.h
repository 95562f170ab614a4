#pragma once
// X.509 certificate parsing by the system's crypto library (OpenSSL on
// Linux, CryptoAPI on Windows). OS-free on purpose.

#include <string_view>

namespace tovra::platform {

// True when all of `der` is one DER-encoded X.509 certificate that the
// system library parses, with nothing after it.
bool is_x509_certificate_der(std::string_view der);

}  // namespace tovra::platform
