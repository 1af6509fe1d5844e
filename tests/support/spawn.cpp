// See spawn.h.
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/wait.h"

// A log the child has not created yet reads as "", so the poll simply keeps going.
static std::string first_text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool spawn_with_port(const std::vector<std::string> &args, const std::string &log_path, pid_t *pid_out,
                     uint16_t *port) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The parent's pid is taken before fork so the child can tell whether the parent died before
  // PR_SET_PDEATHSIG took effect; in that case it exits.
  pid_t parent = getpid();
  pid_t pid = fork();
  *pid_out = -1;
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Status 126 means the log could not be opened; 127 means exec failed.
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  bool ended = false;
  wait_until([&] {
    text = first_text(log_path);
    if (text.find('\n') != std::string::npos) return true;
    int st;
    // A child that exits before printing a full line ends the wait early and is reaped here.
    return ended = waitpid(pid, &st, WNOHANG) == pid;
  }, SPAWN_WAIT_MS);
  if (ended) return false;
  // The first line must begin with "port ".
  if (text.find('\n') != std::string::npos && text.compare(0, 5, "port ") == 0) {
    *port = uint16_t(atoi(text.c_str() + 5));
    *pid_out = pid;
    return *port != 0;
  }
  // On timeout or a wrong first line, the child is killed and reaped so no process is left behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}
