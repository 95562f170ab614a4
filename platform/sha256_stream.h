#pragma once
// SHA-256 over data that comes in pieces (a file read in blocks).

#include <span>
#include <string>

namespace tovra::platform {

// SHA-256 fed in pieces (OpenSSL on POSIX, BCrypt on Windows).
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();
  void update(std::span<const char> bytes);
  // The 32 raw bytes; the stream is spent afterwards.
  std::string finish();

 private:
  void* state_ = nullptr;
};

}  // namespace tovra::platform
