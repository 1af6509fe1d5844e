// Test servers; see http_peers.h.
#include "support/http_peers.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The child's stdin and stderr go to /dev/null and its stdout to out_fd, or to /dev/null when
// out_fd is negative; then execvp searches PATH. A failed exec shows only as the child exiting
// with 127, because the parent returns true once fork succeeds.
bool ChildProcess::start(const std::vector<std::string> &argv, int out_fd) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(out_fd >= 0 ? out_fd : devnull, 1);
    dup2(devnull, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back((char *)a.c_str());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return true;
}

// Sends SIGTERM and polls up to 100 times at 20 ms, about 2 s in all, then falls back to SIGKILL
// and a blocking waitpid so the child is always reaped.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Binds loopback with port 0 so the kernel picks a port, reads that port back with getsockname,
// and closes the socket before returning the number.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, (sockaddr *)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}

// Each attempt uses a new socket and counts as ready only when a loopback TCP connect succeeds.
bool wait_port(int port, int ms) {
  return wait_until([port] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
  }, ms);
}

// Runs the command through the shell with all output discarded; it succeeds only on exit status 0.
static bool run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool TestPki::make(const std::string &d) {
  dir = d;
  ca = d + "/ca.pem";
  cert = d + "/server.pem";
  key = d + "/server.key";
  wrong_cert = d + "/wrong.pem";
  wrong_key = d + "/wrong.key";
  self_cert = d + "/self.pem";
  self_key = d + "/self.key";
  std::string o = "openssl ";
  // Every call reuses req.csr and ext.cnf in d, and it needs ca.key and ca.pem, so it runs only
  // after the CA step and one call at a time.
  auto signed_cert = [&](const std::string &k, const std::string &c, const std::string &name,
                         const std::string &san) {
    return run(o + "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + k +
               " -subj /CN=" + name + " -out " + d + "/req.csr") &&
           run("printf 'subjectAltName=" + san + "\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf") &&
           run(o + "x509 -req -in " + d + "/req.csr -CA " + ca + " -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " +
               c + " -extfile " + d + "/ext.cnf");
  };
  return run(o + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
             "/ca.key -subj /CN=zalvio-test-ca -days 2 -out " + ca) &&
         signed_cert(key, cert, "localhost", "DNS:localhost,IP:127.0.0.1") &&
         signed_cert(wrong_key, wrong_cert, "wrong.example", "DNS:wrong.example") &&
         run(o + "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + self_key +
             " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2 -out " + self_cert);
}

bool NginxPeer::start(const TempDir &dir, const TestPki &pki) {
  www = dir.file("www");
  access_log = dir.file("access.log");
  mkdir(www.c_str(), 0755);
  mkdir(dir.file("tmp").c_str(), 0755);
  port = free_port();
  // free_port can return the same number twice, so the loop repeats until the TLS port differs
  // from the plain one.
  tls_port = free_port();
  while (tls_port == port) tls_port = free_port();
  // The log format puts $connection first, which connections() relies on. Each location serves a
  // test case: redirects, a redirect to plain HTTP, a rate limit, no keepalive, and POST answered
  // with the file.
  std::ostringstream c;
  c << "user root;\nworker_processes 1;\ndaemon off;\npid " << dir.file("nginx.pid") << ";\n"
    << "error_log " << dir.file("error.log") << ";\nevents { worker_connections 256; }\n"
    << "http {\n  log_format conn '$connection $server_port $status $request';\n"
    << "  access_log " << access_log << " conn;\n"
    << "  client_body_temp_path " << dir.file("tmp") << ";\n"
    << "  types { application/octet-stream bin; text/plain txt; text/html html; image/png png; }\n"
    << "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n  keepalive_requests 100000;\n"
    << "  server {\n    listen 127.0.0.1:" << port << ";\n    listen 127.0.0.1:" << tls_port << " ssl;\n"
    << "    ssl_certificate " << pki.cert << ";\n    ssl_certificate_key " << pki.key << ";\n"
    << "    root " << www << ";\n"
    << "    location = /moved { return 301 /small.bin; }\n"
    << "    location = /found { return 302 /small.bin; }\n"
    << "    location = /to-plain { return 302 http://127.0.0.1:" << port << "/small.bin; }\n"
    << "    location /slow/ { limit_rate 50k; alias " << www << "/; }\n"
    << "    location /close/ { keepalive_timeout 0; alias " << www << "/; }\n"
    << "    location /post/ { error_page 405 =200 $uri; }\n"  // a POST gets the file
    << "  }\n}\n";
  std::ofstream(dir.file("nginx.conf")) << c.str();
  // "-p" makes the directory nginx's prefix. Start reports success only once both ports accept
  // connections.
  if (!proc_.start({"nginx", "-p", dir.path(), "-e", dir.file("error.log"), "-c", dir.file("nginx.conf")}))
    return false;
  return wait_port(port, 10000) && wait_port(tls_port, 10000);
}

std::string NginxPeer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string NginxPeer::tls_url(const std::string &path) const {
  return "https://localhost:" + std::to_string(tls_port) + path;
}

std::vector<std::string> NginxPeer::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(access_log);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Keeps the first field of each line, the connection number, so tests can tell which requests
// shared a connection.
std::vector<std::string> NginxPeer::connections() const {
  std::vector<std::string> out;
  for (const std::string &line : log_lines()) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

// The script's stdout is a pipe. The parent closes its write end so the read sees end of input if
// the child dies. Up to 15 bytes are read and parsed with atoi, and port stays 0 on failure.
bool OddServer::start(const std::string &script) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = proc_.start({"python3", std::string(ZALVIO_SOURCE_DIR "/tests/http/") + script}, fds[1]);
  close(fds[1]);
  char buf[16] = {};
  ssize_t n = ok ? read(fds[0], buf, sizeof buf - 1) : -1;
  close(fds[0]);
  port = n > 0 ? atoi(buf) : 0;
  return port > 0 && wait_port(port, 10000);
}

std::string OddServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Runs openssl s_server with -www on a free loopback port, using the given certificate and key.
bool TlsServer::start(const std::string &cert, const std::string &key) {
  port = free_port();
  if (!proc_.start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                    cert, "-key", key, "-www"}))
    return false;
  return wait_port(port, 10000);
}

// Returns the whole file as bytes; a missing file gives an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Creates or truncates the file and writes the bytes in binary mode.
void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
