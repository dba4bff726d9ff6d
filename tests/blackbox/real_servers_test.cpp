// The program against real servers: nginx speaking HTTP/2 over TLS in front
// of the fake server, reached through squid with a password. The log keeps
// its records and loses only the credentials.
#include "real_servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../common/bytes.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace bb {
namespace {

using test_bytes::base64;

constexpr const char* KEY = "sk-real-servers-key-0001";
constexpr const char* PROXY_PASSWORD = "real-servers-proxy-pass";
constexpr const char* VIDEO_PATH = "/api/v1/services/aigc/video-generation/video-synthesis";
constexpr const char* STATUS_LINE =
    "host    intl                         key present (from env:DASHSCOPE_API_KEY, 24 chars) — ";

class RealServers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"nginx", "squid", "openssl"})
      if (!installed(program))
        GTEST_SKIP() << program << " is not installed (Debian package " << program
                     << "); scripts/deps installs it";
    server.on("GET", "/api/v1/tasks/", Reply::json(200, "{}"));
    gateway.emplace(std::vector<int>{server.port()});
    sb.use_server(gateway->base_url(0));
    sb.env["SSL_CERT_FILE"] = gateway->ca().ca_pem.string();
    sb.env["DASHSCOPE_API_KEY"] = KEY;
  }

  FakeServer server;
  Sandbox sb;
  std::optional<Http2Gateway> gateway;
};

TEST_F(RealServers, Http2ThroughAProxyLogsEveryRecordWithoutItsCredentials) {
  const AuthProxy proxy("nimbra", PROXY_PASSWORD);
  sb.env["https_proxy"] = proxy.url();
  sb.env["ORVIK_NIMBRA_LOG"] = "debug";
  const Result r = sb.run({"status", "--host", "intl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(STATUS_LINE) + "reachable (authorized)\n");
  const auto some = [](const std::vector<std::string>& lines) { return !lines.empty(); };
  EXPECT_EQ(log_when(*gateway, some), std::vector<std::string>{"HTTP/2.0 GET /api/v1/tasks/ 200"});
  // One tunnel (squid also logs the test's own probe that it listens).
  std::vector<std::string> tunnels;
  const auto tunnel = [](const std::string& line) {
    return line.find(" CONNECT ") != std::string::npos;
  };
  for (const auto& line : log_when(proxy, [&](const std::vector<std::string>& lines) {
         return std::ranges::any_of(lines, tunnel);
       }))
    if (tunnel(line)) tunnels.push_back(line);
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_NE(tunnels[0].find("TCP_TUNNEL/200"), std::string::npos) << tunnels[0];
  EXPECT_NE(tunnels[0].find(" nimbra "), std::string::npos) << tunnels[0];

  EXPECT_NE(r.err.find("[DEBUG nimbra::wire::curl] Uses proxy env variable https_proxy == "
                       "'http://[redacted]@127.0.0.1:" +
                       std::to_string(proxy.port()) + "'\n"),
            std::string::npos)
      << r.err;
  // libcurl 7.88 writes the HTTP/2 request headers as "h2h3 [name: value]",
  // later versions as "[HTTP/2] [1] [name: value]"; the path stays, the key
  // goes.
  EXPECT_NE(r.err.find(" [:path: /api/v1/tasks/]\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" [authorization: Bearer [redacted]]\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(KEY), std::string::npos);
  EXPECT_EQ(r.err.find(PROXY_PASSWORD), std::string::npos);
}

TEST_F(RealServers, StreamedBodyWithPicturesArrivesWholeOverHttp2) {
  server.on("POST", VIDEO_PATH, Reply::json(200, R"({"output":{"task_id":"v-2"}})"));
  // Two pictures whose Base64 texts end with two and with one "=".
  const std::string first(300001, '\x01');
  const std::string last(300002, '\xfe');
  const Result r =
      sb.run({"video", "dawn", "--model", "wan2.7-i2v", "--image",
              sb.write("a.png", first).string(), "--last-frame", sb.write("b.jpg", last).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      log_when(*gateway, [](const std::vector<std::string>& lines) { return !lines.empty(); }),
      std::vector<std::string>{std::string("HTTP/2.0 POST ") + VIDEO_PATH + " 200"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"model":"wan2.7-i2v","input":{"prompt":"dawn","media":[{"type":"first_frame",)"
            R"("url":"data:image/png;base64,)" +
                base64(first) + R"("},{"type":"last_frame","url":"data:image/jpeg;base64,)" +
                base64(last) + R"("}]},"parameters":{"prompt_extend":true,"watermark":false}})");
}

TEST_F(RealServers, ProxyRefusesAWrongPassword) {
  const AuthProxy proxy("nimbra", PROXY_PASSWORD);
  sb.env["https_proxy"] = "http://nimbra:wrong-password@127.0.0.1:" + std::to_string(proxy.port());
  sb.env["ORVIK_NIMBRA_LOG"] = "trace";
  const Result r = sb.run({"status", "--host", "intl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(STATUS_LINE) +
                       "UNREACHABLE: transport to intl: CONNECT tunnel failed, response 407\n");
  EXPECT_TRUE(gateway->access_log().empty());
  EXPECT_NE(r.err.find("[TRACE nimbra::wire::http] > Proxy-Authorization: Basic [redacted]\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("wrong-password"), std::string::npos);
  EXPECT_EQ(r.err.find(KEY), std::string::npos);
}

}  // namespace
}  // namespace bb
