// Real servers for the HTTP client's tests, started on loopback with
// dynamic ports from configurations generated in a temporary directory:
// nginx (plain and TLS, with a CA the test makes), the odd server
// (odd_server.py: answers real servers will not give) and `openssl
// s_server` (a certificate for the wrong host, a self-signed one).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

// A child process, killed and reaped when this goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  // Starts argv[0] with standard output into `out_fd` (-1: /dev/null).
  bool start(const std::vector<std::string> &argv, int out_fd = -1);
  void stop();

 private:
  pid_t pid_ = -1;
};

// A port nobody listens on right now.
int free_port();
// Waits until 127.0.0.1:port accepts connections (at most `ms`).
bool wait_port(int port, int ms);

// A CA and certificates signed by it, made with the openssl command.
struct TestPki {
  std::string dir;
  std::string ca;          // ca.pem
  std::string cert, key;   // for localhost and 127.0.0.1
  std::string wrong_cert, wrong_key;  // signed by the CA for another name
  std::string self_cert, self_key;    // self-signed for localhost
  bool make(const std::string &dir);
};

class NginxPeer {
 public:
  // Serves dir/www on two ports, plain and TLS; a POST to /post/FILE is
  // answered with www/post/FILE.
  bool start(const TempDir &dir, const TestPki &pki);
  int port = 0, tls_port = 0;
  std::string www, access_log;
  std::string url(const std::string &path) const;
  std::string tls_url(const std::string &path) const;
  // "$connection" of every logged request, in order.
  std::vector<std::string> connections() const;
  // Every logged request: "$connection $server_port $status $request".
  std::vector<std::string> log_lines() const;

 private:
  ChildProcess proc_;
};

class OddServer {
 public:
  // Runs tests/http/<script>, which prints its port on its first line.
  bool start(const std::string &script = "odd_server.py");
  int port = 0;
  std::string url(const std::string &path) const;

 private:
  ChildProcess proc_;
};

class TlsServer {
 public:
  bool start(const std::string &cert, const std::string &key);
  int port = 0;

 private:
  ChildProcess proc_;
};

// The bytes of a file ("" when missing); whether it exists.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
