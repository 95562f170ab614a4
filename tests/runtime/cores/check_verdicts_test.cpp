// The keys of the cores' verdicts: a configuration seen again with only the
// values each run picks afresh changed is the same; any other change, another
// core or another program is not.

#include <gtest/gtest.h>

#include <string>

#include "desktop/runtime/cores/check_verdicts.h"

namespace tovra::runtime {
namespace {

using coreconfig::Core;

coreconfig::ConnectionInputs fresh(std::uint16_t sidecar, std::uint16_t api, std::string user, std::string pass) {
  coreconfig::ConnectionInputs inputs;
  inputs.sidecar_port = sidecar;
  inputs.clash_api_port = api;
  inputs.socks_auth = {std::move(user), std::move(pass)};
  return inputs;
}

std::string text(std::uint16_t sidecar, std::uint16_t api, const std::string& user, const std::string& pass,
                 int server_port = 443) {
  return R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:)" + std::to_string(api) +
         R"("}}, "outbounds": [{"server": "127.0.0.1", "server_port": )" + std::to_string(sidecar) +
         R"(, "username": ")" + user + R"(", "password": ")" + pass + R"("}, {"server_port": )" +
         std::to_string(server_port) + "}]}";
}

TEST(CheckVerdicts, OnlyTheRunsFreshValuesAreMasked) {
  const std::string pin(64, 'a');
  const auto key = [&](std::uint16_t sidecar, std::uint16_t api, const std::string& user, const std::string& pass,
                       int server_port = 443, Core core = Core::SingBox, const std::string& with = std::string(64, 'a')) {
    return check_verdict_key(core, with, text(sidecar, api, user, pass, server_port), fresh(sidecar, api, user, pass));
  };
  const std::string base = key(40001, 40002, "u-one", "p-one");
  EXPECT_EQ(key(51234, 52345, "u-two", "p-two"), base) << "ports and credentials of another run";
  EXPECT_NE(key(40001, 40002, "u-one", "p-one", 8443), base) << "the server's own port";
  EXPECT_NE(key(40001, 40002, "u-one", "p-one", 443, Core::Xray), base);
  EXPECT_NE(key(40001, 40002, "u-one", "p-one", 443, Core::SingBox, std::string(64, 'b')), base);
  EXPECT_EQ(key(40001, 40002, "u-one", "p-one", 443, Core::SingBox, std::string(64, 'A')), base) << "the pin's case";

  // A port's digits inside a longer number stay.
  EXPECT_EQ(mask_fresh_values("[443, 1443, 4430, 443]", fresh(443, 0, "", "")), "[0, 1443, 4430, 0]");
}

}  // namespace
}  // namespace tovra::runtime
