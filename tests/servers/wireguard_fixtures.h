#pragma once
// Keys and small configuration texts shared by the WireGuard and share-link
// tests. Every key is the base64 text of 32 fixed bytes, (seed + 7 * i) mod 256.

#include <cstdint>
#include <string>

#include "common/json/reader.h"
#include "common/json/value.h"

namespace tovra::test {

inline std::string key_bytes(std::uint8_t seed, std::size_t n = 32) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((seed + 7 * i) % 256));
  return bytes;
}

// Seed 0xE0; the standard text holds a "+", so its URL-safe form differs.
inline const std::string kPrivateKey = "4Ofu9fwDChEYHyYtNDtCSVBXXmVsc3qBiI+WnaSrsrk=";
inline const std::string kPrivateKeyUrl = "4Ofu9fwDChEYHyYtNDtCSVBXXmVsc3qBiI-WnaSrsrk";
// Seed 0x10; holds a "/".
inline const std::string kPublicKey = "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL/GzdTb4uk=";
inline const std::string kPublicKeyUrl = "EBceJSwzOkFIT1ZdZGtyeYCHjpWco6qxuL_GzdTb4uk";
// Seed 0x40.
inline const std::string kPublicKey2 = "QEdOVVxjanF4f4aNlJuiqbC3vsXM09rh6O/2/QQLEhk=";
// Seed 0x70.
inline const std::string kPresharedKey = "cHd+hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk=";
inline const std::string kPresharedKeyUrl = "cHd-hYyTmqGor7a9xMvS2eDn7vX8AwoRGB8mLTQ7Qkk";

inline const std::string kInterfaceSection =
    "[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = 10.0.0.2/32\n";
inline const std::string kPeerSection =
    "[Peer]\nPublicKey = " + kPublicKey + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.com:51820\n";
// The smallest complete text.
inline const std::string kMinimalConf = kInterfaceSection + kPeerSection;

inline json::Value json_of(std::string_view text) { return *json::parse(text); }

}  // namespace tovra::test
