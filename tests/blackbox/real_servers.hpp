// Real Debian servers on loopback, started by a test and stopped when it
// ends: nginx speaking HTTP/2 over TLS in front of fake servers, and squid
// as a forward proxy that asks for Basic credentials. Each keeps its
// configuration, logs and pid file in a scratch directory of its own, on
// ports the system hands out, so tests running side by side never meet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bb {

namespace fs = std::filesystem;

// The path of an installed server program ("nginx", "squid", "openssl"),
// or nothing when it is not installed.
[[nodiscard]] std::optional<std::string> installed(std::string_view program);

// A scratch directory below the temporary directory, removed with all it
// holds. `mode` lets a server that drops to its own user in.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name, unsigned mode = 0700);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A process a test started, its standard output and error going to a file.
// Stopped when this goes away: SIGTERM, then SIGKILL after `grace_ms`.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const std::vector<std::string>& argv, const fs::path& output, int grace_ms);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;

  // False once the process has ended.
  [[nodiscard]] bool running();
  void stop();

 private:
  pid_t pid_ = -1;
  int grace_ms_ = 0;
};

// A throwaway certificate authority and a server certificate it signed for
// localhost and 127.0.0.1, made with the openssl command.
struct TestCa {
  fs::path ca_pem;  // what the client trusts (SSL_CERT_FILE)
  fs::path cert_pem;
  fs::path key_pem;
};
[[nodiscard]] TestCa make_test_ca(const fs::path& dir);

// nginx with one HTTPS port per upstream, each a reverse proxy to
// http://127.0.0.1:{upstream port}; HTTP/2 is offered over ALPN. Every
// request is logged as "{protocol} {method} {uri} {status}", the protocol
// being nginx's own $server_protocol ("HTTP/2.0" or "HTTP/1.1").
class Http2Gateway {
 public:
  explicit Http2Gateway(const std::vector<int>& upstream_ports);
  [[nodiscard]] const TestCa& ca() const { return ca_; }
  // "https://127.0.0.1:{port}" for the i-th upstream.
  [[nodiscard]] std::string base_url(std::size_t i) const;
  [[nodiscard]] std::vector<std::string> access_log() const;

 private:
  ScratchDir dir_{"nimbra-nginx"};
  TestCa ca_;
  std::vector<int> ports_;
  ServerProcess process_;
};

// squid on a loopback port, letting through only clients that give this
// user name and password (Basic authentication, checked by squid's
// basic_ncsa_auth against a password file made with `openssl passwd`).
class AuthProxy {
 public:
  AuthProxy(std::string user, std::string password);
  ~AuthProxy();
  AuthProxy(const AuthProxy&) = delete;
  AuthProxy& operator=(const AuthProxy&) = delete;
  // "http://{user}:{password}@127.0.0.1:{port}", for https_proxy.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const { return port_; }
  // squid's access log, one line per request ("… TCP_TUNNEL/200 … CONNECT
  // 127.0.0.1:443 user …").
  [[nodiscard]] std::vector<std::string> access_log() const;

 private:
  // squid, started as root, drops to its own user: that user must be able
  // to read the password file and write the logs.
  ScratchDir dir_{"nimbra-squid", 0755};
  std::string user_;
  std::string password_;
  int port_ = 0;
  std::string service_;  // squid's -n name, the prefix of its shared memory names
  ServerProcess process_;
};

// nginx and squid write their log line after the answer has gone out: the
// log of `server` once `ready` holds for it, or as it is after five seconds.
template <class Server, class Ready>
std::vector<std::string> log_when(const Server& server, Ready ready) {
  for (int waited = 0;; waited += 20) {
    std::vector<std::string> lines = server.access_log();
    if (ready(lines) || waited >= 5000) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bb
