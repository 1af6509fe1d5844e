// zalvio-cli get against nginx: a download with its progress lines, and a
// download interrupted with Ctrl-C that the same command resumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/http_peers.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

const char CLI_PATH[] = ZALVIO_BUILD_DIR "/zalvio-cli";

// zalvio-cli with its standard error in a file (not a terminal: plain lines).
struct CliRun {
  pid_t pid = -1;
  std::string err_path;
  // The error file is truncated on each run. HOME points at the test directory, so anything the
  // CLI keeps under HOME stays there.
  CliRun(const TempDir &dir, const std::vector<std::string> &args) {
    err_path = dir.file("cli.err");
    std::vector<std::string> all = {CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0) {
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(err, 2);
      setenv("HOME", dir.path().c_str(), 1);
      std::vector<char *> argv;
      // `all` is the child's own copy after fork, so handing execv non-const pointers into it does
      // not touch the parent.
      for (std::string &a : all) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(CLI_PATH, argv.data());
      _exit(127);
    }
  }
  // Nothing is killed here once wait() has reset pid to -1.
  ~CliRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    // A death by signal gives -1, which keeps it apart from an exit with status 1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string err() const { return read_file(err_path); }
};

// Each byte depends on its position, so a chunk written at the wrong offset would make the file
// differ from `body`.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + (i >> 9));
  return s;
}

}  // namespace

class CliGet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.make(dir.path()));
    ASSERT_TRUE(nginx.start(dir, pki));
    // 2,000,003 bytes is odd, so the size is not a multiple of any power-of-two block size; the
    // progress line shows it as "2.0 MB".
    body = pattern(2 * 1000 * 1000 + 3);
    write_file(nginx.www + "/file.bin", body);
  }
  TempDir dir, home;
  TestPki pki;
  NginxPeer nginx;
  std::string body;
};

TEST_F(CliGet, DownloadsWithProgressLines) {
  std::string out = home.file("got.bin");
  // The TLS URL needs --ca to trust the test CA; the 404 check below uses the plain URL and passes
  // no --ca.
  CliRun cli(home, {"--ca", pki.ca, "get", nginx.tls_url("/file.bin"), "-o", out});
  ASSERT_EQ(cli.wait(), 0) << cli.err();
  EXPECT_TRUE(read_file(out) == body);
  std::string err = cli.err();
  EXPECT_NE(err.find("100%  2.0 MB of 2.0 MB"), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos);  // no bar when not on a terminal

  CliRun missing(home, {"get", nginx.url("/nothing.bin"), "-o", home.file("none")});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_NE(missing.err().find("Not Found (404)"), std::string::npos) << missing.err();
}

TEST_F(CliGet, InterruptedDownloadResumesWhenRunAgain) {
  std::string out = home.file("slow.bin");
  {
    // The /slow/ path is the throttled one, so there is time to interrupt the download midway.
    CliRun cli(home, {"get", nginx.url("/slow/file.bin"), "-o", out});
    // Interrupt once some bytes are in.
    EXPECT_TRUE(wait_until([&] { return read_file(out + ".inprogress").size() >= 100000; }, 30000));
    // SIGINT is what Ctrl-C sends. The expected result is exit 1, with the partial ".inprogress"
    // file kept.
    kill(cli.pid, SIGINT);
    EXPECT_EQ(cli.wait(), 1);
    EXPECT_NE(cli.err().find("run the same command again to resume"), std::string::npos) << cli.err();
  }
  size_t kept = read_file(out + ".inprogress").size();
  ASSERT_GE(kept, 100000u);
  EXPECT_FALSE(file_exists(out));

  // The same file name again (from the unthrottled path, to save time).
  CliRun again(home, {"get", nginx.url("/file.bin"), "-o", out});
  // This run reuses the same output name, so it finds the ".inprogress" file from the interrupted
  // run.
  ASSERT_EQ(again.wait(), 0) << again.err();
  EXPECT_TRUE(read_file(out) == body);
  EXPECT_FALSE(file_exists(out + ".inprogress"));
  // A 206 status in the last access-log line shows the second run asked nginx for a byte range
  // instead of the whole file.
  std::string last = nginx.log_lines().back();
  EXPECT_NE(last.find(" 206 GET /file.bin"), std::string::npos) << last;
}
