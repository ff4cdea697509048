// Guards over whole runs of the real binary: secrets never reach the log in
// any form the code could write them, and plug-ins started together work one
// after another.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "base/text/base64.hpp"
#include "base/text/hex.hpp"
#include "e2e/install_fixture.hpp"
#include "support/tinyproxy.hpp"
#include "support/token.hpp"

namespace fendrel::test {
namespace {

std::string Hex(const std::string& text) {
  return text::HexLower(
      std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

using SuiteGuards = Install;

TEST_F(SuiteGuards, NoSecretReachesTheLogInAnyForm) {
  const std::string password = "Pr0xyS3cret";
  Tinyproxy proxy({.user = "operator", .password = password});
  const std::string setting = R"({"IP": "127.0.0.1", "Port": )" + std::to_string(proxy.port()) +
                              R"(, "Protocol": "http", "UserName": "operator", "Password": ")" +
                              password + R"("})";
  // Sealed with the key the plug-in is given, so that its plaintext exists in
  // the process and could leak.
  const std::string key(32, 'z');
  Configure([&](nlohmann::json& config) { config["RegistrationTokenKey"] = key; });
  const std::string token = SealToken(R"({"secret":"T0kenBody"})", key);
  std::string request = Request("/fendrel/installBrevik", "s1");
  request.insert(request.find("Content-Length"),
                 "Orvanta-Platform-Proxy-Setting: " + text::Base64(setting) +
                     "\r\nOrvanta-Platform-Registration-Token: " + token +
                     "\r\nPrivate-Endpoint: E1\r\n");
  const auto body = Body(Run({}, request).output);
  ASSERT_EQ(body["actionStatus"], "success") << body;
  // The package came through the authenticating proxy.
  EXPECT_NE(proxy.LogText().find("/files/yupa/VOVARU.zip"), std::string::npos);

  const std::string credential = text::Base64("operator:" + password);
  const std::string log = Log();
  for (const std::string& secret : std::vector<std::string>{
           password, Hex(password), text::Base64(password), credential, Hex(credential),
           text::Base64(setting), token, token.substr(24, 16), "T0kenBody"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SuiteGuards, PlugInsStartedTogetherWorkOneAfterAnother) {
  InstallAgent("YUPA");
  WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
  Publish("YUPA", 2);
  // At the tests' wait scale of 0 the machine-wide mutex still waits its full time.
  std::vector<std::unique_ptr<ChildProcess>> plugins;
  for (int i = 0; i < 5; ++i) {
    std::string request = Request("/fendrel/installBrevik", "c" + std::to_string(i));
    request.insert(request.find("Content-Length"), "Orvanta-Platform-Proxy-Setting: e30=\r\n");
    plugins.push_back(std::make_unique<ChildProcess>(Command(), work_));
    plugins.back()->Send(request);
  }
  int updated = 0, current = 0;
  for (auto& plugin : plugins) {
    const auto outcome = plugin->Finish();
    if (outcome.output.starts_with("HTTP/1.1 204")) {
      ++current;
    } else if (Body(outcome.output)["actionStatus"] == "success") {
      ++updated;
    }
  }
  // One of them updated the agent; the others found it current.
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(current, 4);
  EXPECT_EQ(Version(), "YUPA 2\r\n");

  // In the shared log, each run's lines form one block: no two worked at once.
  std::istringstream lines(Log());
  std::vector<std::string> order;
  for (std::string line; std::getline(lines, line);) {
    for (int i = 0; i < 5; ++i) {
      const std::string id = " c" + std::to_string(i) + " ";
      if (line.find(id) == std::string::npos) continue;
      if (order.empty() || order.back() != id) order.push_back(id);
    }
  }
  std::map<std::string, int> blocks;
  for (const auto& id : order) ++blocks[id];
  EXPECT_EQ(blocks.size(), 5u);
  for (const auto& [id, count] : blocks) EXPECT_EQ(count, 1) << id << " worked in pieces";
}

}  // namespace
}  // namespace fendrel::test
