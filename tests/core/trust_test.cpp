// The system's trust store as the engine's connection uses it: the hashed
// certificate directory is read for the issuer a handshake needs, instead
// of the whole bundle being parsed up front. Each case runs in a child
// process, since the client context is made once per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/api.h"
#include "support/service_harness.h"
#include "support/status_recorder.h"
#include "support/tempdir.h"

namespace {

std::string subject_hash(const std::string &pem) {
  std::string cmd = "openssl x509 -hash -noout -in '" + pem + "'";
  FILE *f = popen(cmd.c_str(), "r");
  char line[64] = {};
  if (f == nullptr) return "";
  bool ok = fgets(line, sizeof line, f) != nullptr;
  pclose(f);
  std::string h = ok ? line : "";
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return h;
}

// 0 when the engine came online exactly when `expect_online` says so.
int connect_in_child(ServiceHarness &svc, const std::string &cert_dir, bool expect_online) {
  pid_t child = fork();
  if (child != 0) {
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  setenv("SSL_CERT_DIR", cert_dir.c_str(), 1);
  unsetenv("SSL_CERT_FILE");
  StatusRecorder events;
  CAPI engine((cert_dir + "/home").c_str(), 4096);
  engine.register_listener(0, &events, 1);
  engine.set_paths((cert_dir + "/home").c_str(), nullptr);
  engine.set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
  if (engine.set_credentials(svc.mint_token(1001).c_str()) != 0 || engine.start() != 0) _exit(2);
  bool online = events.wait_for(STATUS_ONLINE, 1, expect_online ? 20000 : 3000);
  engine.stop();
  engine.wait();
  _exit(online == expect_online ? 0 : 1);
}

TEST(SystemTrust, TheHashedDirectoryDecidesWhomTheConnectionTrusts) {
  ServiceHarness svc;
  ASSERT_TRUE(svc.start());
  std::string hash = subject_hash(svc.ca_file());
  ASSERT_EQ(hash.size(), 8u);
  // The service's CA among the system's certificates: trusted.
  TempDir with_ca;
  ASSERT_EQ(symlink(svc.ca_file().c_str(), with_ca.file(hash + ".0").c_str()), 0);
  EXPECT_EQ(connect_in_child(svc, with_ca.file(""), true), 0);
  // A directory of another CA only: refused.
  TempDir without;
  ASSERT_EQ(symlink("/etc/ssl/certs/ca-certificates.crt", without.file("00000000.0").c_str()), 0);
  EXPECT_EQ(connect_in_child(svc, without.file(""), false), 0);
}

}  // namespace
