// See storage_harness.h.
#include "support/storage_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/spawn.h"

static const char STORAGE_BINARY[] = ZALVIO_BUILD_DIR "/zalvio-storage";

// The result is empty when the log is missing.
std::string StorageHarness::log() const {
  std::ifstream f(dir_ + "/storage.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool StorageHarness::start(const std::string &dir, const std::vector<std::string> &extra) {
  stop();
  dir_ = dir;
  std::string log_path = dir_ + "/storage.log";
  // spawn_with_port appends to the log and reads its first line as the port, so an old log must go
  // first.
  unlink(log_path.c_str());
  std::vector<std::string> args = {STORAGE_BINARY, "--listen", "127.0.0.1:0", "--data", dir_};
  args.insert(args.end(), extra.begin(), extra.end());
  // The directory is not created here; the child exits if it cannot open the log inside it.
  return spawn_with_port(args, log_path, &pid_, &port_);
}

void StorageHarness::stop() {
  if (pid_ > 0) {
    // The wait has no timeout and no SIGKILL fallback, and the directory is left to its owner.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}
