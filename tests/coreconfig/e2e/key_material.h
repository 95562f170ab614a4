#pragma once
// Keys and a certificate made once per test run with the real sing-box
// (`sing-box generate ...`): the test servers' TLS certificate for
// "localhost", a REALITY key pair, a UUID and a Shadowsocks 2022 key.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace tovra::test::e2e {

struct KeyMaterial {
  TempDir dir;                          // holds the PEM files
  std::filesystem::path certificate;    // self-signed, for "localhost"
  std::filesystem::path private_key;
  std::string certificate_sha256;       // lower-case hex of the DER form
  std::string reality_private_key;
  std::string reality_public_key;
  std::string reality_short_id = "0123abcd";
  std::string uuid;
  std::string shadowsocks_key;          // base64 of 16 random bytes
  std::string error;                    // why making them failed; empty when all is there
};

// Made on first use from `sing_box`, then shared by every test.
const KeyMaterial& key_material(const std::string& sing_box);

}  // namespace tovra::test::e2e
