/*
 * Starts real servers for the black-box tests: an nginx gateway that serves TLS and HTTP/2 in
 * front of given plain upstream ports, and a squid proxy that requires basic authentication, each
 * configured in its own ScratchDir with certificates or password hashes made by openssl. Every
 * child starts through spawn with a two-variable environment and its output appended to a file.
 * ServerProcess owns the pid: it polls or reaps with running(), and stop() sends SIGTERM, waits
 * out a grace period and then sends SIGKILL and reaps. Startup picks free ports, writes a config,
 * launches the server and polls until every port accepts connections, with a few attempts in case
 * a port is taken in between.
 */
#include "real_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bb {
namespace {

// How long wait_listening polls in one attempt, checking every 20 ms.
constexpr int START_TIMEOUT_MS = 15000;
constexpr int START_ATTEMPTS = 3;  // a port handed out can be taken before the server binds it

// A file that cannot be opened yields an empty string, so error messages built from logs still
// form.
std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& content, unsigned mode = 0644) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Empty lines are dropped, so a log that ends in a line feed gives no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The servers get a plain environment of their own, not the test's.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  std::string lang_var = "LANG=C";
  char* envp[] = {path_var.data(), lang_var.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets stdout and stderr share one file, as ServerProcess asks, without overwriting
  // each other.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Runs a tool to its end and returns its standard output.
std::string run_tool(const std::vector<std::string>& argv, const fs::path& dir) {
  // The output files are removed first, because appending would mix this run with the previous
  // tool's output.
  const fs::path out = dir / "tool.out";
  const fs::path err = dir / "tool.err";
  fs::remove(out);
  fs::remove(err);
  const pid_t pid = spawn(argv, out, err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The message names the tool and its first argument (openssl's subcommand), followed by the
  // tool's error output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + slurp(err));
  return slurp(out);
}

std::string required(std::string_view program) {
  if (auto path = installed(program)) return *path;
  throw std::runtime_error(std::string(program) + " is not installed");
}

// A port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A single connection attempt, closed at once; true only while something listens on the port.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// True once every port accepts connections; false when the server ended or
// the time is up.
bool wait_listening(ServerProcess& process, const std::vector<int>& ports) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process.running()) return false;
    bool all = true;
    for (const int port : ports) all = all && accepts(port);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Killed, squid leaves its shared memory segments behind; their names begin
// with its service name, which is the test's own.
void remove_shared_memory(const std::string& service) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/shm", ec))
    if (entry.path().filename().string().starts_with(service + "-")) fs::remove(entry.path(), ec);
}

}  // namespace

// Searches only this fixed list, in order, not PATH; the first executable match wins.
std::optional<std::string> installed(std::string_view program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin"}) {
    const std::string path = std::string(dir) + "/" + std::string(program);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

ScratchDir::ScratchDir(std::string_view name, unsigned mode) {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, and the mode is
  // then set to `mode`.
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::permissions(path_, static_cast<fs::perms>(mode));
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Standard output and standard error go to the same file.
ServerProcess::ServerProcess(const std::vector<std::string>& argv, const fs::path& output,
                             int grace_ms)
    : pid_(spawn(argv, output, output)), grace_ms_(grace_ms) {}

ServerProcess::~ServerProcess() { stop(); }

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), grace_ms_(other.grace_ms_) {
  // The moved-from object is left with pid -1, so its destructor's stop() does nothing.
  other.pid_ = -1;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // Stops any process already held before taking over the other one, so a retry loop that
    // assigns a new process does not leave the old one running.
    stop();
    pid_ = other.pid_;
    grace_ms_ = other.grace_ms_;
    other.pid_ = -1;
  }
  return *this;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaps without blocking; once the child has exited the pid becomes -1, so later calls and
  // stop() see it as gone.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  // A grace of 0 skips SIGTERM and goes straight to SIGKILL.
  if (grace_ms_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms_);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached when the process ignored SIGTERM for the whole grace period or when there was no
  // grace; waitpid reaps it.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

// Three openssl runs: a self-signed CA with the ca extensions, a key and request for localhost,
// then the CA signs that request with the leaf extensions, whose subjectAltName covers localhost
// and 127.0.0.1. Keys are P-256 EC and unencrypted (-nodes), and both certificates last two days.
TestCa make_test_ca(const fs::path& dir) {
  const std::string openssl = required("openssl");
  // A configuration of our own, so the system's openssl.cnf adds nothing.
  const fs::path config = dir / "ca.cnf";
  put(config,
      "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = nimbra test\n"
      "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
      "authorityKeyIdentifier = keyid\n");
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key = dir / "ca.key";
  const fs::path csr = dir / "server.csr";
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> make_ca = {
      openssl, "req",   "-x509", "-config", config.string(),          "-extensions",
      "ca",    "-days", "2",     "-subj",   "/CN=nimbra throwaway CA"};
  make_ca.insert(make_ca.end(), new_key.begin(), new_key.end());
  make_ca.insert(make_ca.end(), {"-keyout", ca_key.string(), "-out", ca.ca_pem.string()});
  run_tool(make_ca, dir);
  std::vector<std::string> request = {openssl,         "req",   "-new",         "-config",
                                      config.string(), "-subj", "/CN=localhost"};
  request.insert(request.end(), new_key.begin(), new_key.end());
  request.insert(request.end(), {"-keyout", ca.key_pem.string(), "-out", csr.string()});
  run_tool(request, dir);
  run_tool({openssl, "x509", "-req", "-in", csr.string(), "-CA", ca.ca_pem.string(), "-CAkey",
            ca_key.string(), "-set_serial", "2", "-days", "2", "-extfile", config.string(),
            "-extensions", "leaf", "-out", ca.cert_pem.string()},
           dir);
  return ca;
}

// One TLS HTTP/2 listener for each upstream port: listener i proxies to upstream_ports[i], and
// base_url(i) names it. The CA is made once and reused by every attempt.
Http2Gateway::Http2Gateway(const std::vector<int>& upstream_ports) {
  const std::string nginx = required("nginx");
  const fs::path& dir = dir_.path();
  ca_ = make_test_ca(dir);
  const fs::path error_log = dir / "error.log";
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    ports_.clear();
    // Fresh ports on each attempt, since the previous ones may have been taken.
    for (std::size_t i = 0; i < upstream_ports.size(); ++i) ports_.push_back(free_port());
    const std::string d = dir.string();
    // One process that never forks nor changes its user, so it is easy to
    // stop and needs no more rights than the test has.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                       "/nginx.pid;\nerror_log " + error_log.string() +
                       " warn;\nevents { worker_connections 256; }\nhttp {\n"
                       "  log_format nimbra '$server_protocol $request_method $request_uri "
                       "$status';\n  access_log " +
                       d + "/access.log nimbra;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += "  " + std::string(temp) + "_temp_path " + d + "/" + temp + ";\n";
    // Lets request bodies of up to 64 MB through the gateway.
    conf += "  client_max_body_size 64m;\n";
    for (std::size_t i = 0; i < ports_.size(); ++i)
      conf += "  server {\n    listen 127.0.0.1:" + std::to_string(ports_[i]) +
              " ssl http2;\n    ssl_certificate " + ca_.cert_pem.string() +
              ";\n    ssl_certificate_key " + ca_.key_pem.string() +
              ";\n    location / {\n      proxy_pass http://127.0.0.1:" +
              std::to_string(upstream_ports[i]) +
              ";\n      proxy_buffering off;\n      proxy_read_timeout 300s;\n    }\n  }\n";
    conf += "}\n";
    put(dir / "nginx.conf", conf);
    // -e sends errors from before the config is read to the same error log, and nginx gets 5 s to
    // end on SIGTERM.
    process_ = ServerProcess({nginx, "-e", error_log.string(), "-p", d, "-c", d + "/nginx.conf"},
                             dir / "nginx.out", 5000);
    if (wait_listening(process_, ports_)) return;
    process_.stop();
  }
  // Reached only after every attempt failed; the message carries both nginx's output and its error
  // log.
  throw std::runtime_error("nginx did not start: " + slurp(dir / "nginx.out") + slurp(error_log));
}

std::string Http2Gateway::base_url(std::size_t i) const {
  // at() throws for an index past the last listener.
  return "https://127.0.0.1:" + std::to_string(ports_.at(i));
}

// One entry per request in the nimbra format: protocol, method, URI and status.
std::vector<std::string> Http2Gateway::access_log() const {
  return lines_of(slurp(dir_.path() / "access.log"));
}

// The password file holds "user:hash" with an apr1 hash from openssl; the tool's output ends with
// a line feed, which ends the line.
AuthProxy::AuthProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  const std::string squid = required("squid");
  const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
  if (::access(helper.c_str(), X_OK) != 0) throw std::runtime_error(helper + " is not installed");
  const fs::path& dir = dir_.path();
  const std::string d = dir.string();
  put(dir / "passwd",
      user_ + ":" + run_tool({required("openssl"), "passwd", "-apr1", password_}, dir));
  // Started as root, squid drops to an unprivileged user; it then needs to
  // write its logs here and its helper to read the password file.
  const passwd* owner = nullptr;
  // Only when running as root: it prefers the proxy user and falls back to nobody.
  if (::geteuid() == 0) {
    owner = ::getpwnam("proxy");
    if (owner == nullptr) owner = ::getpwnam("nobody");
    if (owner == nullptr) throw std::runtime_error("no unprivileged user for squid");
  }
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    port_ = free_port();
    // The service name keeps this squid's shared names apart from any
    // other squid on the machine.
    service_ = "nimbratest" + std::to_string(port_);
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename " + d +
                       "/squid.pid\ncache_log " + d + "/cache.log\naccess_log stdio:" + d +
                       "/access.log\ncache_store_log none\ncoredump_dir " + d +
                       "\ncache deny all\ncache_mem 8 MB\ncollapsed_forwarding off\n"
                       "pinger_enable off\nicp_port 0\nhtcp_port 0\n"
                       "visible_hostname nimbra-test\nshutdown_lifetime 0 seconds\n"
                       "auth_param basic program " +
                       helper + " " + d +
                       "/passwd\nauth_param basic children 2 startup=1 idle=1\n"
                       "auth_param basic realm nimbra-test\n"
                       "acl authenticated proxy_auth REQUIRED\n"
                       "http_access allow authenticated\nhttp_access deny all\n";
    if (owner != nullptr) conf += "cache_effective_user " + std::string(owner->pw_name) + "\n";
    put(dir / "squid.conf", conf);
    // The files and then the directory itself go to the unprivileged user, so squid can write its
    // logs and its helper can read passwd.
    if (owner != nullptr)
      for (const auto& entry : fs::directory_iterator(dir))
        if (::chown(entry.path().c_str(), owner->pw_uid, owner->pw_gid) != 0)
          throw std::runtime_error("cannot hand " + entry.path().string() + " to squid");
    if (owner != nullptr && ::chown(dir.c_str(), owner->pw_uid, owner->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + d + " to squid");
    // Nothing to save on the way out: SIGKILL at once saves squid's
    // seconds-long orderly shutdown.
    process_ =
        ServerProcess({squid, "-N", "-n", service_, "-f", d + "/squid.conf"}, dir / "squid.out", 0);
    if (wait_listening(process_, {port_})) return;
    process_.stop();
    // A failed attempt leaves shared memory behind, which is removed before the next port is
    // tried.
    remove_shared_memory(service_);
  }
  throw std::runtime_error("squid did not start: " + slurp(dir / "squid.out") +
                           slurp(dir / "cache.log"));
}

// The process is stopped before its shared memory is removed.
AuthProxy::~AuthProxy() {
  process_.stop();
  remove_shared_memory(service_);
}

std::string AuthProxy::url() const {
  // The user and password go into the URL unescaped, so they must not contain characters that URLs
  // reserve, such as ':' or '@'.
  return "http://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> AuthProxy::access_log() const {
  return lines_of(slurp(dir_.path() / "access.log"));
}

}  // namespace bb
