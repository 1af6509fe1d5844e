// Test helper that runs zalvio-service: see service_harness.h.
#include "support/service_harness.h"
#include "support/spawn.h"
#include "support/wait.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef ZALVIO_BUILD_DIR
// Fallback when the build does not define the directory: the binaries are then looked for relative
// to the current working directory.
#define ZALVIO_BUILD_DIR "."
#endif

// String literals are joined at compile time, so with the fallback the path is "./zalvio-service".
static const char SERVICE_BINARY[] = ZALVIO_BUILD_DIR "/zalvio-service";

// A missing or unreadable file gives an empty string, because inserting an unopened buffer copies
// no characters.
static std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// This is the nftw callback. With FTW_DEPTH, files come before their directory, so remove() only
// meets directories that are already empty. A non-zero result stops the walk at the first entry
// that cannot be removed.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

// Runs `args` and returns what it printed on standard output.
static std::string run_capture(const std::vector<std::string> &args, int *status) {
  // The pointers borrow from `args`, which stays alive until execv in the child and until return
  // in the parent.
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // When pipe() fails, no child is started and *status is not written.
  if (pipe(fds) != 0) return std::string();
  pid_t pid = fork();
  if (pid == 0) {
    // In the child the pipe's write end becomes stdout and both originals are closed, so the
    // parent's read sees EOF once the program exits; 127 is the exit status when exec fails.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read() would never see EOF.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The loop reads until EOF or a real error; on EINTR it retries without appending anything.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int st = -1;
  // If fork failed (pid -1), the read end hits EOF at once, nothing is waited for, and the status
  // stays -1.
  if (pid > 0) waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

// On success spawn_with_port fills pid_ and port_ from the child's "port N" line in the log under
// dir_.
bool ServiceHarness::launch(const std::vector<std::string> &args) {
  return spawn_with_port(args, dir_ + "/service.log", &pid_, &port_);
}

bool ServiceHarness::start(const std::string &dir, const std::vector<std::string> &extra) {
  // Any previous instance is stopped first; for an owned temp dir this also deletes that directory
  // before a new one is chosen.
  stop();
  if (dir.empty()) {
    char tmpl[] = "/tmp/zalvio-svc-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    own_dir_ = true;
  } else {
    dir_ = dir;
    own_dir_ = false;
    // The mkdir result is ignored, so an existing directory is used as it is.
    mkdir(dir_.c_str(), 0700);
  }
  // These options are kept so restart() can pass the same ones again.
  extra_ = extra;
  // The log is opened for appending and its first line is read as the port, so a log left by an
  // earlier run has to go first.
  unlink((dir_ + "/service.log").c_str());
  // Port 0 lets the service pick a free port and report it.
  std::vector<std::string> args = {SERVICE_BINARY, "--listen", "127.0.0.1:0", "--data", dir_};
  args.insert(args.end(), extra.begin(), extra.end());
  return launch(args);
}

bool ServiceHarness::restart() {
  // There is no directory when nothing was started, or when stop() already removed an owned one.
  if (dir_.empty()) return false;
  // The port is copied first so the new process is asked to listen exactly where the old one did.
  uint16_t port = port_;
  bool own = own_dir_;
  own_dir_ = false;  // keep the directory across the stop
  stop();
  // Ownership is restored so a later stop() still removes the temp directory.
  own_dir_ = own;
  unlink((dir_ + "/service.log").c_str());
  std::vector<std::string> args = {SERVICE_BINARY, "--listen",
                                   "127.0.0.1:" + std::to_string(port), "--data", dir_};
  args.insert(args.end(), extra_.begin(), extra_.end());
  // The old socket may linger a moment; SO_REUSEADDR covers TIME_WAIT.
  for (int i = 0; i < 50; i++) {
    // There are up to 50 attempts 20 ms apart. spawn_with_port has already ended and reaped the
    // child of each attempt that failed.
    if (launch(args)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceHarness::stop() {
  bool clean = true;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // SIGTERM lets the service shut down on its own and exit 0. The WNOHANG poll reaps it once it
    // has exited, and `st` is only filled then.
    int st = 0;
    // A clean stop can take a while on a busy machine.
    bool ended = wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 20000);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    // The stop counts as clean only on a normal exit with status 0; a death by signal, including
    // the SIGKILL fallback, counts as unclean.
    clean = ended && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    pid_ = -1;
    // The log is printed before the block below, which may delete the directory that holds it.
    if (!clean) fprintf(stderr, "zalvio-service did not end cleanly:\n%s\n", log().c_str());
  }
  if (own_dir_ && !dir_.empty()) {
    // FTW_PHYS removes symlinks instead of following them. 16 is the most file descriptors the
    // walk may hold open at once.
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    dir_.clear();
    own_dir_ = false;
  }
  return clean;
}

void ServiceHarness::kill_now() {
  // Unlike stop(), this leaves the directory in place so restart() can reuse it.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServiceHarness::log() const { return read_file(dir_ + "/service.log"); }

std::string ServiceHarness::mint_token(uint32_t uid, const std::string &app) {
  std::vector<std::string> args = {SERVICE_BINARY, "mint-token", "--data", dir_, "--uid",
                                   std::to_string(uid)};
  if (!app.empty()) {
    args.push_back("--app");
    args.push_back(app);
  }
  int status = -1;
  std::string out = run_capture(args, &status);
  // A non-zero exit or a death by signal yields an empty token. Trailing CR/LF is then stripped,
  // so the caller gets only the printed text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string ServiceHarness::admin(const std::string &command) {
  std::string path = dir_ + "/admin.sock";
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The socket path and its terminator must fit in sun_path; a path too long is treated like an
  // unreachable service.
  if (path.size() >= sizeof addr.sun_path) return std::string();
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  // A 5 s receive timeout stops a silent service from hanging the test; read() then fails and the
  // loop ends.
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  std::string line = command + "\n";
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0 &&
      write(fd, line.data(), line.size()) == (ssize_t)line.size()) {
    char buf[4096];
    ssize_t n;
    // Reading stops at the first newline; anything after the first line is dropped.
    while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
      reply.append(buf, (size_t)n);
  }
  close(fd);
  size_t nl = reply.find('\n');
  // A reply cut off before its newline (timeout or early close) counts as no reply.
  return nl == std::string::npos ? std::string() : reply.substr(0, nl);
}

std::vector<std::map<std::string, std::string>> ServiceHarness::parse_list(
    const std::string &reply) {
  std::vector<std::map<std::string, std::string>> out;
  // Anything not starting with "ok" gives an empty list, the same as zero entries. Example: for
  // "ok 2 | id=1 uid=5 | id=2 uid=6", " | " is found at index 4, and the entries are "id=1 uid=5"
  // and "id=2 uid=6".
  if (reply.compare(0, 2, "ok") != 0) return out;
  size_t i = reply.find(" | ");
  while (i != std::string::npos) {
    size_t start = i + 3;
    size_t end = reply.find(" | ", start);
    std::string entry = reply.substr(start, end == std::string::npos ? std::string::npos
                                                                     : end - start);
    std::map<std::string, std::string> m;
    std::istringstream words(entry);
    std::string w;
    while (words >> w) {
      size_t eq = w.find('=');
      // Words without '=' are skipped, and a repeated key keeps its last value.
      if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(m);
    i = end;
  }
  return out;
}

static uint32_t num(const std::map<std::string, std::string> &m, const char *key) {
  auto it = m.find(key);
  // A missing key reads as 0. Base 0 means "0x10" parses as hex and "010" as octal, and
  // non-numeric text gives 0.
  return it == m.end() ? 0 : (uint32_t)strtoul(it->second.c_str(), nullptr, 0);
}

static std::string text(const std::map<std::string, std::string> &m, const char *key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::vector<ServiceHarness::Conn> ServiceHarness::connections(uint32_t uid) {
  // uid 0 sends the command without a filter, so the service reports every user.
  std::string cmd = uid ? "conns uid=" + std::to_string(uid) : std::string("conns");
  std::vector<Conn> out;
  for (const auto &m : parse_list(admin(cmd))) {
    Conn c;
    c.id = num(m, "id");
    c.uid = num(m, "uid");
    c.state = text(m, "state");
    c.frames = (int)num(m, "frames");
    c.identity = (int)num(m, "identity");
    c.resumed = num(m, "resumed") != 0;
    c.via = text(m, "via");
    c.host = text(m, "host");
    c.acked = num(m, "acked");
    c.stalled = num(m, "stalled") != 0;
    out.push_back(c);
  }
  return out;
}

std::vector<ServiceHarness::Login> ServiceHarness::logins(uint32_t uid) {
  std::string cmd = uid ? "logins uid=" + std::to_string(uid) : std::string("logins");
  std::vector<Login> out;
  for (const auto &m : parse_list(admin(cmd))) {
    Login l;
    l.conn = num(m, "conn");
    l.uid = num(m, "uid");
    l.answer = (int)num(m, "answer");
    l.frames = (int)num(m, "frames");
    l.identity = (int)num(m, "identity");
    l.resumed = num(m, "resumed") != 0;
    l.via = text(m, "via");
    l.host = text(m, "host");
    out.push_back(l);
  }
  return out;
}

bool ServiceHarness::wait_online(uint32_t uid, size_t count, int timeout_ms) {
  // Each poll sends a fresh "conns" command. An unreachable service reports no connections, so the
  // wait runs until the timeout.
  return wait_until([&] {
    size_t online = 0;
    for (const Conn &c : connections(uid))
      if (c.state == "online") online++;
    return online >= count;
  }, timeout_ms);
}

bool ServiceHarness::create_group(uint32_t gid, const std::vector<uint32_t> &members) {
  std::string list;
  // The members are joined with commas, so {3,4} becomes "3,4"; an empty list leaves out the
  // members= field.
  for (uint32_t m : members) list += (list.empty() ? "" : ",") + std::to_string(m);
  std::string cmd = "group-create gid=" + std::to_string(gid);
  if (!list.empty()) cmd += " members=" + list;
  return admin(cmd).compare(0, 2, "ok") == 0;
}

std::map<std::string, uint64_t> ServiceHarness::stats() {
  std::map<std::string, uint64_t> out;
  std::string reply = admin("stats");
  // The reply must start with "ok " including the space, so a bare "ok" gives an empty map.
  if (reply.compare(0, 3, "ok ") != 0) return out;
  std::istringstream words(reply.substr(3));
  std::string w;
  while (words >> w) {
    size_t eq = w.find('=');
    // Values are parsed in base 10 here, unlike num().
    if (eq != std::string::npos) out[w.substr(0, eq)] = strtoull(w.c_str() + eq + 1, nullptr, 10);
  }
  return out;
}

int64_t ServiceHarness::stored(uint32_t uid) {
  std::string reply = admin(uid ? "stored uid=" + std::to_string(uid) : std::string("stored"));
  if (reply.compare(0, 3, "ok ") != 0) return -1;
  // The text after "ok " is read as a number; text that is not a number gives 0, not -1.
  return strtoll(reply.c_str() + 3, nullptr, 10);
}

bool ServiceHarness::drop_random(uint32_t uid, uint32_t every, uint32_t count) {
  std::string cmd = "drop-random every=" + std::to_string(every);
  if (uid) cmd += " uid=" + std::to_string(uid);
  if (count) cmd += " count=" + std::to_string(count);
  // The reply must be exactly "ok", where create_group only checks the prefix.
  return admin(cmd) == "ok";
}
