// The redaction every log record of the HTTP client passes through, and
// the credentials a transfer knows to hide.
#include "nimbra/redact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> KEYS = {"sk-KEY123", "prx-pass"};

TEST(Redact, HidesKeysUrlCredentialsAndAuthorizationValuesInEveryShape) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      // The shapes libcurl writes a request header in, per protocol.
      {"HTTP/2 in libcurl 7.88", "h2h3 [authorization: Bearer sk-KEY123]",
       "h2h3 [authorization: Bearer [redacted]]"},
      {"HTTP/2 in later libcurl", "[HTTP/2] [1] [authorization: Bearer sk-KEY123]",
       "[HTTP/2] [1] [authorization: Bearer [redacted]]"},
      {"HTTP/3 in later libcurl", "[HTTP/3] [0] [authorization: Bearer sk-KEY123]",
       "[HTTP/3] [0] [authorization: Bearer [redacted]]"},
      {"HTTP/1.1 header line", "> Authorization: Bearer sk-KEY123",
       "> Authorization: Bearer [redacted]"},
      {"HTTP/2 header line", "> authorization: Bearer sk-KEY123",
       "> authorization: Bearer [redacted]"},
      {"proxy's CONNECT",
       "> Proxy-Authorization: Basic bmltYnJhOnBhc3M=", "> Proxy-Authorization: Basic [redacted]"},
      {"proxy env setting",
       "Uses proxy env variable https_proxy == 'http://nimbra:prx-pass@127.0.0.1:3128'",
       "Uses proxy env variable https_proxy == 'http://[redacted]@127.0.0.1:3128'"},
      // Header names in any letter case and spacing; values the redaction
      // was not told about.
      {"upper case", "AUTHORIZATION: Bearer other-key", "AUTHORIZATION: Bearer [redacted]"},
      {"mixed case, no blank", "aUtHoRiZaTiOn:Bearer other-key", "aUtHoRiZaTiOn:Bearer [redacted]"},
      {"blank before the colon", "Authorization : Bearer other-key",
       "Authorization : Bearer [redacted]"},
      {"bracketed, proxy, upper case", "[PROXY-AUTHORIZATION: Basic abc]",
       "[PROXY-AUTHORIZATION: Basic [redacted]]"},
      {"no scheme word", "Authorization: opaque-token", "Authorization: [redacted]"},
      {"scheme word only", "Authorization: Bearer", "Authorization: [redacted]"},
      {"name=value", "GET /x?authorization=Bearer%20abc&y=1 HTTP/1.1",
       "GET /x?authorization=[redacted]"},
      {"quoted JSON member", R"({"Authorization": "Bearer abc"})",
       R"({"Authorization": [redacted])"},
      {"empty value", "> Authorization:", "> Authorization:"},
      // The key wherever it stands.
      {"echoed by a server", "< X-Echo: sk-KEY123", "< X-Echo: [redacted]"},
      {"several occurrences", "sk-KEY123 then sk-KEY123 again", "[redacted] then [redacted] again"},
      {"back to back", "sk-KEY123sk-KEY123", "[redacted]"},
      {"inside other text", "xxsk-KEY123yy", "xx[redacted]yy"},
      {"in a query", "GET /x?k=sk-KEY123&y=1 HTTP/1.1", "GET /x?k=[redacted]&y=1 HTTP/1.1"},
      {"after another scheme", "Authorization: Token sk-KEY123", "Authorization: Token [redacted]"},
      {"a proxy password alone", "password prx-pass", "password [redacted]"},
      // Credentials of any URL.
      {"user only", "https://token@host/x", "https://[redacted]@host/x"},
      {"@ inside the password", "http://u:p@ss@host:1/", "http://[redacted]@host:1/"},
      {"two URLs", "from http://a:b@one/ to socks5h://c:d@two:1080",
       "from http://[redacted]@one/ to socks5h://[redacted]@two:1080"},
      {"@ after the path", "https://host/path@x", "https://host/path@x"},
      {"mail address", "contact user@example.com", "contact user@example.com"},
      // Several lines at once: each value ends with its line.
      {"header block",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer sk-KEY123\r\nAccept: */*\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer [redacted]\r\nAccept: */*\r\n"},
      // Records without credentials stay as they are.
      {"connection", "Connected to localhost (127.0.0.1) port 443 (#0)",
       "Connected to localhost (127.0.0.1) port 443 (#0)"},
      {"challenge", "< WWW-Authenticate: Bearer realm=\"x\"",
       "< WWW-Authenticate: Bearer realm=\"x\""},
      {"word only", "Authorizations pending: 2", "Authorizations pending: 2"},
      {"already redacted", "h2h3 [authorization: Bearer [redacted]]",
       "h2h3 [authorization: Bearer [redacted]]"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::redact(c.in, KEYS), c.want);
    // Redacting again changes nothing.
    EXPECT_EQ(wire::redact(c.want, KEYS), c.want);
  }
}

TEST(Redact, OverlappingAndEmptySecrets) {
  const std::vector<std::string> secrets = {"", "abab"};
  EXPECT_EQ(wire::redact("x ababab y", secrets), "x [redacted] y");
  EXPECT_EQ(wire::redact("plain", secrets), "plain");
}

TEST(Redact, HeaderSecretIsTheCredentialOfAnAuthorizationHeader) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"Authorization: Bearer sk-1", "sk-1"},
      {"authorization:Bearer   sk-1 \r\n", "sk-1"},
      {"Proxy-Authorization: Basic abc=", "abc="},
      {"Authorization: opaque", "opaque"},
      {"Authorization:", std::nullopt},
      {"Authorization:   ", std::nullopt},
      {"Content-Type: application/json", std::nullopt},
      {"X-Authorization: Bearer sk-1", std::nullopt},
      {"Authorization Bearer sk-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wire::header_secret(c.in), c.want);
  }
}

TEST(Redact, ProxySecretsAreTheCredentialsOfAProxySetting) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:3128", {}},
      {"", {}},
      {"http://user:pass@127.0.0.1:3128", {"user:pass", "pass", "dXNlcjpwYXNz"}},
      {"user:pass@127.0.0.1:3128", {"user:pass", "pass", "dXNlcjpwYXNz"}},
      {"http://user:p%40ss@h:1", {"user:p%40ss", "p%40ss", "p@ss", "dXNlcjpwQHNz"}},
      {"http://u:p@ss@h", {"u:p@ss", "p@ss", "dTpwQHNz"}},
      {"socks5://u:pa/ss@h:1080", {"u:pa/ss", "pa/ss", "dTpwYS9zcw=="}},
      {"http://token@h", {"token"}},
      {"http://to%2Bken@h", {"to%2Bken", "to+ken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wire::proxy_secrets(c.in), c.want);
  }
}

}  // namespace
