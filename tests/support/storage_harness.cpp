// See storage_harness.h.
#include "support/storage_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

static const char STORAGE_BINARY[] = ZALVIO_BUILD_DIR "/zalvio-storage";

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
  unlink(log_path.c_str());
  std::vector<std::string> args = {STORAGE_BINARY, "--listen", "127.0.0.1:0", "--data", dir_};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  for (int waited = 0; waited < 10000; waited += 5) {
    std::string text = log();
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      if (text.compare(0, 5, "port ") != 0) break;
      port_ = uint16_t(atoi(text.c_str() + 5));
      return port_ != 0;
    }
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  return false;
}

void StorageHarness::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}
