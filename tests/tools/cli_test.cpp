// zalvio-cli against the stand-in service: two users, each a process of
// its own (the library keeps one engine per process), exchange messages
// and statuses, read their history page by page and their conversation
// list; and the errors a person meets end with their own exit codes.
//
// The client is built on the public interface alone, so these tests are
// also the end-to-end tests of that interface: sending (message objects),
// status callbacks, read sessions, the summary with unread counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_peers.h"
#include "support/service_harness.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

const char CLI[] = ZALVIO_BUILD_DIR "/zalvio-cli";

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One zalvio-cli process: standard input a pipe, output and errors in
// files under `dir`.
class Cli {
 public:
  Cli(const std::string &dir, const std::vector<std::string> &args) {
    static int serial = 0;
    std::string base = dir + "/cli" + std::to_string(++serial);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    std::vector<std::string> all = {CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;  // other children must not hold it open
    // The test's environment (sanitizer options) with HOME in `dir`, where
    // the library makes its default data directory.
    std::vector<std::string> env_text = {"HOME=" + dir};
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "HOME=", 5) != 0) env_text.push_back(*e);
    std::vector<char *> env;
    for (std::string &e : env_text) env.push_back(&e[0]);
    env.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execve(CLI, argv.data(), env.data());
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~Cli() {
    close_input();
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void type(const std::string &text) {
    ssize_t n = write(input_, text.data(), text.size());
    (void)n;
  }
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The exit code; -1 when it had to be killed.
  int wait(int timeout_ms = 20000) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) != 0; }, timeout_ms)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      return status_ = -1;
    }
    return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool wait_output(const std::string &text, int timeout_ms = 20000) {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_ms);
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// True when the texts appear in `s` in this order.
bool in_order(const std::string &s, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    size_t found = s.find(t, at);
    if (found == std::string::npos) return false;
    at = found + t.size();
  }
  return true;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  void TearDown() override {
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  // The options of user `uid` (data in a directory of its own).
  std::vector<std::string> user(uint32_t uid) {
    std::string &token = tokens_[uid];
    if (token.empty()) token = svc.mint_token(uid);
    return {"--server", "127.0.0.1:" + std::to_string(svc.port()),   "--ca",    svc.ca_file(),
            "--data",   dir.file("u" + std::to_string(uid)),         "--token", token,
            "--log",    dir.file("u" + std::to_string(uid) + ".log")};
  }
  std::vector<std::string> cmd(uint32_t uid, const std::vector<std::string> &args) {
    std::vector<std::string> all = user(uid);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Runs a command to its end; its exit code.
  int run(uint32_t uid, const std::vector<std::string> &args, std::string *out = nullptr,
          std::string *err = nullptr) {
    Cli c(dir.path(), cmd(uid, args));
    c.close_input();
    int rc = c.wait();
    if (out) *out = c.out();
    if (err) *err = c.err();
    return rc;
  }

  ServiceHarness svc;
  TempDir dir;
  std::map<uint32_t, std::string> tokens_;
};

TEST_F(CliTest, TwoUsersExchangeMessagesStatusesHistoryAndSummary) {
  Cli bob(dir.path(), cmd(5002, {"listen", "--count", "2", "--for", "20"}));
  ASSERT_TRUE(bob.wait_output("-- online as u5002")) << bob.err();

  std::string out;
  ASSERT_EQ(run(5001, {"send", "--wait-delivered", "u5002", "hello bob"}, &out), 0) << out;
  EXPECT_TRUE(in_order(out, {"\"hello bob\" to u5002: sent", "\"hello bob\" to u5002: delivered"}))
      << out;
  ASSERT_EQ(run(5001, {"send", "u5002", "second"}), 0);
  ASSERT_EQ(bob.wait(), 0) << bob.err();
  EXPECT_TRUE(in_order(bob.out(), {"u5001: hello bob", "u5001: second"})) << bob.out();

  // Alice is offline: the service takes Bob's answer, her device does not.
  std::string err;
  EXPECT_EQ(
      run(5002, {"send", "--wait-delivered", "--timeout", "1", "u5001", "hi alice"}, &out, &err),
      6);
  EXPECT_NE(out.find("\"hi alice\" to u5001: sent"), std::string::npos) << out;
  EXPECT_NE(err.find("delivered when they connect"), std::string::npos) << err;
  // She comes back and gets it; Bob hears it was delivered at his next start.
  ASSERT_EQ(run(5001, {"listen", "--count", "1", "--for", "10"}, &out), 0);
  EXPECT_NE(out.find("u5002: hi alice"), std::string::npos) << out;
  ASSERT_EQ(run(5002, {"listen", "--for", "1"}, &out), 0);
  EXPECT_NE(out.find("to u5001: delivered"), std::string::npos) << out;

  // Bob's list: the conversation, its latest message, two unread.
  ASSERT_EQ(run(5002, {"conversations"}, &out), 0);
  EXPECT_TRUE(in_order(out, {"u5001", "2 unread", "you: hi alice"})) << out;
  // Newest page first, each page in time order; reading marks them read.
  ASSERT_EQ(run(5002, {"history", "--page", "2", "u5001"}, &out), 0);
  EXPECT_TRUE(in_order(out, {"-- page 1 --", "u5001: second", "you: hi alice  (delivered)",
                             "-- page 2 --", "u5001: hello bob"}))
      << out;
  EXPECT_EQ(out.find("-- page 3 --"), std::string::npos) << out;
  ASSERT_EQ(run(5002, {"history", "--page", "2", "--oldest-first", "u5001"}, &out), 0);
  EXPECT_TRUE(in_order(
      out, {"-- page 1 --", "u5001: hello bob", "u5001: second", "-- page 2 --", "you: hi alice"}))
      << out;
  ASSERT_EQ(run(5002, {"conversations"}, &out), 0);
  EXPECT_TRUE(in_order(out, {"u5001", "0 unread"})) << out;
  // Alice's side of it.
  ASSERT_EQ(run(5001, {"history", "u5002"}, &out), 0);
  EXPECT_TRUE(
      in_order(out, {"you: hello bob  (delivered)", "you: second  (delivered)", "u5002: hi alice"}))
      << out;
}

// A sent link waits for its page's preview and leaves with it; the sender
// is shown what it attached, the receiver sees it under the message. A
// page that fails leaves the message without one.
TEST_F(CliTest, SendAttachesTheLinksPreview) {
  OddServer pages;
  ASSERT_TRUE(pages.start("preview_server.py"));
  Cli bob(dir.path(), cmd(5002, {"listen", "--count", "2", "--for", "60"}));
  ASSERT_TRUE(bob.wait_output("-- online as u5002")) << bob.err();
  std::string out;
  ASSERT_EQ(run(5001, {"send", "u5002", "look at " + pages.url("/og")}, &out), 0) << out;
  EXPECT_TRUE(in_order(out, {"preview: \"Open Graph title\" A page about things (link " + pages.url("/og") +
                                 ", thumbnail ",
                             "to u5002: sent"}))
      << out;
  ASSERT_EQ(run(5001, {"send", "u5002", "gone " + pages.url("/not-found")}, &out), 0) << out;
  EXPECT_NE(out.find("no preview: the message left without one"), std::string::npos) << out;
  ASSERT_EQ(bob.wait(), 0) << bob.err();
  EXPECT_TRUE(in_order(bob.out(), {"u5001: look at " + pages.url("/og") + " [preview \"Open Graph title\", thumbnail ",
                                   "u5001: gone " + pages.url("/not-found")}))
      << bob.out();
}

// Groups and names from the command line, as Bob sees them at his next
// start; and the usage errors of both commands.
TEST_F(CliTest, GroupsAndProfileNamesReachTheOtherMembers) {
  std::string out, err;
  ASSERT_EQ(run(5002, {"conversations"}), 0);  // Bob and Carol exist
  ASSERT_EQ(run(5003, {"conversations"}), 0);
  ASSERT_EQ(run(5001, {"group", "create", "Lunch", "u5002", "u5003"}, &out, &err), 0) << err;
  size_t hash = out.find('#');
  ASSERT_NE(hash, std::string::npos) << out;
  std::string gid = "#" + std::to_string(std::stoul(out.substr(hash + 1)));
  EXPECT_NE(out.find("Lunch: u5001, u5002, u5003"), std::string::npos) << out;
  ASSERT_EQ(run(5001, {"profile", "set-name", "Alice"}, &out), 0);
  EXPECT_NE(out.find("your name: Alice"), std::string::npos) << out;
  ASSERT_EQ(run(5001, {"group", "remove", gid, "u5003"}, &out, &err), 0) << err;

  ASSERT_EQ(run(5002, {"profile", "show", gid}, &out, &err), 0) << err;
  EXPECT_TRUE(in_order(out, {gid + ": Lunch", "members: u5001, u5002\n"})) << out;
  ASSERT_EQ(run(5002, {"profile", "show", "u5001"}, &out), 0);
  EXPECT_NE(out.find("u5001: Alice"), std::string::npos) << out;
  ASSERT_EQ(run(5002, {"group", "leave", gid}, &out), 0);

  struct Bad {
    std::vector<std::string> args;
    int code;
  } bad[] = {
      {{"group", "create", "Lunch"}, 2},          // nobody to add
      {{"group", "add", "77", "u5002"}, 2},       // not a group
      {{"group", "rename", "#77"}, 2},
      {{"profile", "show"}, 2},
      {{"profile", "show", "u5999"}, 1},          // nobody knows that one
  };
  for (const Bad &b : bad) {
    std::vector<std::string> args = b.args;
    if (b.code == 1) args.insert(args.begin(), {"--timeout", "1"});
    EXPECT_EQ(run(5002, args, nullptr, &err), b.code) << args.back();
    EXPECT_FALSE(err.empty());
  }
}

TEST_F(CliTest, ChatShowsTypingOnlineStateAndReadMarks) {
  std::vector<std::string> alice_chat = cmd(5001, {"chat", "u5002"});  // both users exist
  Cli bob(dir.path(), cmd(5002, {"chat", "u5001"}));
  ASSERT_TRUE(bob.wait_output("-- u5001 is offline")) << bob.out();
  Cli alice(dir.path(), alice_chat);
  ASSERT_TRUE(alice.wait_output("-- u5002 is online")) << alice.out();
  ASSERT_TRUE(bob.wait_output("-- u5001 is online")) << bob.out();

  alice.type("/typing\n");
  ASSERT_TRUE(bob.wait_output("u5001 is typing...")) << bob.out();
  // Bob's chat is open: what arrives is read, and Alice sees it.
  alice.type("hello\n");
  ASSERT_TRUE(alice.wait_output("\"hello\" to u5002: read")) << alice.out();
  EXPECT_EQ(alice.out().find("/typing"), std::string::npos) << alice.out();

  bob.close_input();
  EXPECT_EQ(bob.wait(), 0) << bob.err();
  ASSERT_TRUE(alice.wait_output("-- u5002 is offline, last seen")) << alice.out();
  alice.close_input();
  EXPECT_EQ(alice.wait(), 0) << alice.err();
  std::string out;
  ASSERT_EQ(run(5001, {"conversations", "--online"}, &out), 0);
  EXPECT_TRUE(in_order(out, {"u5002", "seen", "u5002", "0 unread"})) << out;
}

// Protected chat: presence and typing before any key was met change nothing,
// the first line (plain) opens the exchange, the rest arrive marked, and the
// conversation list shows the protection.
TEST_F(CliTest, ProtectedChatAndTheConversationListShowTheProtection) {
  std::vector<std::string> alice_chat = cmd(5001, {"--e2e", "chat", "u5002"});
  Cli bob(dir.path(), cmd(5002, {"--e2e", "chat", "u5001"}));
  ASSERT_TRUE(bob.wait_output("-- online as u5002")) << bob.out();
  Cli alice(dir.path(), alice_chat);
  ASSERT_TRUE(alice.wait_output("-- u5002 is online")) << alice.out();
  alice.type("/typing\n");
  ASSERT_TRUE(bob.wait_output("u5001 is typing...")) << bob.out();
  // Her presence and typing came before any key: nothing about protection.
  EXPECT_EQ(bob.out().find("end-to-end"), std::string::npos) << bob.out();
  alice.type("keys please\n");
  ASSERT_TRUE(alice.wait_output("end-to-end with u5002: active")) << alice.out();
  ASSERT_TRUE(bob.wait_output("end-to-end with u5001: active")) << bob.out();
  alice.type("sealed\n");
  ASSERT_TRUE(bob.wait_output("u5001 [encrypted]: sealed")) << bob.out();
  // Bob's read receipt of the first line left before he had her keys: plain,
  // it switches nothing off at her end.
  EXPECT_EQ(alice.out().find("end-to-end with u5002: off"), std::string::npos) << alice.out();
  alice.close_input();
  bob.close_input();
  EXPECT_EQ(alice.wait(), 0) << alice.err();
  EXPECT_EQ(bob.wait(), 0) << bob.err();
  std::string out;
  ASSERT_EQ(run(5002, {"conversations"}, &out), 0);
  EXPECT_TRUE(in_order(out, {"u5001", "sealed", "end-to-end: active"})) << out;
}

// Bob hands Alice his certificate; pinning it agrees keys at once, and a
// file that is not Bob's certificate is refused.
TEST_F(CliTest, APinnedCertificateAgreesKeysAtOnce) {
  std::string cert = dir.file("bob.pem"), out, err;
  ASSERT_EQ(run(5002, {"certificate", cert}, &out, &err), 0) << err;
  EXPECT_NE(out.find("wrote your certificate to"), std::string::npos) << out;
  Cli bob(dir.path(), cmd(5002, {"--e2e", "listen", "--for", "30"}));
  ASSERT_TRUE(bob.wait_output("-- online as u5002")) << bob.err();
  ASSERT_EQ(run(5001, {"pin", "u5002", cert}, &out, &err), 0) << err;
  EXPECT_NE(out.find("u5002: identity pinned to"), std::string::npos) << out;
  EXPECT_NE(out.find("protection: active"), std::string::npos) << out;
  ASSERT_EQ(run(5001, {"fingerprint", "u5002"}, &out), 0) << out;
  EXPECT_EQ(run(5003, {"pin", "u5002", dir.file("u5001.log")}, nullptr, &err), 1);
  EXPECT_NE(err.find("is not a valid certificate of u5002"), std::string::npos) << err;
}

TEST_F(CliTest, ChatSendsTypedLinesAndShowsThePeersMessagesLive) {
  Cli alice(dir.path(), cmd(5001, {"chat", "u5002"}));
  ASSERT_TRUE(alice.wait_output("-- online as u5001, chatting with u5002")) << alice.err();
  Cli bob(dir.path(), cmd(5002, {"listen", "--count", "2", "--for", "20"}));
  ASSERT_TRUE(bob.wait_output("-- online as u5002")) << bob.err();

  ASSERT_EQ(run(5003, {"send", "u5001", "from carol"}), 0);
  ASSERT_TRUE(alice.wait_output("u5003: from carol")) << alice.out();
  alice.type("one\n");
  ASSERT_TRUE(alice.wait_output("\"one\" to u5002: delivered")) << alice.out();
  alice.type("two");  // the last line needs no newline
  alice.close_input();
  EXPECT_EQ(alice.wait(), 0) << alice.err();
  EXPECT_TRUE(in_order(
      alice.out(), {"you: one", "\"one\" to u5002: sent", "you: two", "\"two\" to u5002: sent"}))
      << alice.out();
  ASSERT_EQ(bob.wait(), 0) << bob.err();
  EXPECT_TRUE(in_order(bob.out(), {"u5001: one", "u5001: two"})) << bob.out();
}

TEST_F(CliTest, ASavedTlsSessionIsResumedOnlyUnderTheSameTrust) {
  ServiceHarness other;  // another service: another CA
  ASSERT_TRUE(other.start());
  ASSERT_EQ(run(5101, {"send", "u5101", "first"}), 0);
  std::vector<std::string> args = user(5101);
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--ca") args.erase(args.begin() + i, args.begin() + i + 2);
  struct Case {
    const char *what;
    std::vector<std::string> trust;
  } cases[] = {{"no CA", {}}, {"another service's CA", {"--ca", other.ca_file()}}};
  for (const Case &c : cases) {
    std::vector<std::string> all = args;
    all.insert(all.end(), c.trust.begin(), c.trust.end());
    all.insert(all.end(), {"--timeout", "3", "send", "u5101", "again"});
    Cli cli(dir.path(), all);
    cli.close_input();
    EXPECT_EQ(cli.wait(), 3) << c.what << ": " << cli.err();
  }
  EXPECT_EQ(run(5101, {"send", "u5101", "trusted again"}), 0);
  std::vector<ServiceHarness::Login> logins = svc.logins(5101);
  ASSERT_FALSE(logins.empty());
  EXPECT_TRUE(logins.back().resumed) << "the same trust still resumes";
  EXPECT_TRUE(other.stop());
}

TEST_F(CliTest, OnlyTheVeryTokenRefusedStaysRefused) {
  const std::string right = svc.mint_token(5201);
  std::string mistyped = right;
  mistyped[0] = mistyped[0] == 'a' ? 'b' : 'a';  // same user and serial, wrong key
  auto with = [&](const std::string &token, std::string *err) {
    std::vector<std::string> args = user(5201);
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "--token") args[i + 1] = token;
    args.insert(args.end(), {"send", "u5201", "hello"});
    Cli cli(dir.path(), args);
    cli.close_input();
    int rc = cli.wait();
    *err = cli.err();
    return rc;
  };
  std::string err;
  EXPECT_EQ(with(mistyped, &err), 4);
  EXPECT_NE(err.find("the service refused the access token"), std::string::npos) << err;
  EXPECT_EQ(with(mistyped, &err), 4);  // refused again without asking
  EXPECT_NE(err.find("refused by the service earlier; get a new one"), std::string::npos) << err;
  EXPECT_EQ(svc.logins(5201).size(), 1u);
  EXPECT_EQ(with(right, &err), 0) << err;
}

TEST_F(CliTest, ASendWaitsOutAServiceRestartWithinItsTimeout) {
  ASSERT_EQ(run(5301, {"send", "u5301", "before"}), 0);
  svc.kill_now();
  Cli cli(dir.path(), cmd(5301, {"--timeout", "30", "send", "u5301", "across a restart"}));
  cli.close_input();
  // Time to meet no service first. It prints nothing then, so there is no
  // event to wait for; a machine too busy to try in time makes this test
  // weaker, not red.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(svc.restart());
  EXPECT_EQ(cli.wait(40000), 0) << cli.err();
}

// Voluntary context switches of a process's main thread.
long wakeups(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  size_t at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 24);
}

TEST_F(CliTest, AnIdleListenSleeps) {
  Cli cli(dir.path(), cmd(5302, {"listen"}));
  ASSERT_TRUE(cli.wait_output("online as"));
  long before = wakeups(cli.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the window measured
  long after = wakeups(cli.pid());
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, 5) << "the main thread woke " << after - before << " times in 2 s";
  kill(cli.pid(), SIGTERM);
  EXPECT_EQ(cli.wait(), 0);
}

TEST_F(CliTest, ErrorsEndWithTheirOwnExitCodeAndASentence) {
  svc.admin("refuse uid=5004 count=0");
  const std::string token = svc.mint_token(5001);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int code;
    const char *says;
  } cases[] = {
      {"no service there",
       {"--server", "127.0.0.1:1", "--token", token, "--timeout", "2", "send", "u5002", "x"},
       3,
       "cannot reach the service at 127.0.0.1:1"},
      {"malformed token",
       {"--server", "127.0.0.1:1", "--token", "not-a-token", "send", "u5002", "x"},
       4,
       "the access token is malformed"},
      {"missing text", {"--token", token, "send", "u5002"}, 2, "usage: zalvio-cli [options] send"},
      {"control characters", {"--token", token, "send", "u5002", "a\x1b[2Jb"}, 2, "UTF-8"},
      {"unknown command", {"--token", token, "shout"}, 2, "unknown command 'shout'"},
      {"text too long",
       {"--token", token, "send", "u5002", std::string(31937, 'a')},
       2,
       "message too long (at most 31,936 bytes)"},
      {"peer too long",
       {"--token", token, "send", std::string(255, 'p'), "x"},
       2,
       "peer name too long (at most 254 bytes)"},
      {"no server", {"--token", token, "listen"}, 2, "--server HOST:PORT is needed"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--data", dir.file("errors"), "--ca", svc.ca_file()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Cli cli(dir.path(), args);
    cli.close_input();
    EXPECT_EQ(cli.wait(), c.code) << c.what << ": " << cli.err();
    EXPECT_NE(cli.err().find(c.says), std::string::npos) << c.what << ": " << cli.err();
  }

  // Answers that come from the service.
  std::string err;
  EXPECT_EQ(run(5004, {"send", "u5002", "x"}, nullptr, &err), 4);
  EXPECT_NE(err.find("refused the access token"), std::string::npos) << err;
  std::string out;
  EXPECT_EQ(run(5001, {"send", "u9999", "anyone?"}, &out, &err), 5);
  EXPECT_NE(err.find("no user u9999"), std::string::npos) << err;
  // The failure stands even when the service acknowledges the bundle after it.
  EXPECT_EQ(out.find(": sent"), std::string::npos) << out;
}

}  // namespace

TEST_F(CliTest, CallAnsweredThenHungUpByTypingAndBothCallLogsShowIt) {
  Cli bob(dir.path(), cmd(5002, {"answer"}));
  ASSERT_TRUE(bob.wait_output("waiting for a call")) << bob.err();
  Cli alice(dir.path(), cmd(5001, {"call", "u5002"}));
  ASSERT_TRUE(alice.wait_output("] connected")) << alice.out() << alice.err();
  ASSERT_TRUE(bob.wait_output("] connected")) << bob.out() << bob.err();
  alice.type("hangup\n");
  EXPECT_EQ(alice.wait(), 0) << alice.err();
  EXPECT_EQ(bob.wait(), 0) << bob.err();
  EXPECT_TRUE(in_order(alice.out(), {"calling u5002", "ringing", "answered", "connected", "ended: hung up after 00:"}))
      << alice.out();
  EXPECT_TRUE(in_order(bob.out(), {"incoming call from u5001", "connected", "ended: hung up after 00:"}))
      << bob.out();
  std::string out;
  ASSERT_EQ(run(5001, {"calls", "u5002"}, &out), 0);
  EXPECT_NE(out.find("outgoing call, talked 00:"), std::string::npos) << out;
  ASSERT_EQ(run(5002, {"calls", "u5001"}, &out), 0);
  EXPECT_NE(out.find("incoming call, talked 00:"), std::string::npos) << out;
}

TEST_F(CliTest, ConferenceOfThreeShowsWhoComesAndGoes) {
  ASSERT_TRUE(svc.create_group(88, {5301, 5302, 5303}));
  Cli a(dir.path(), cmd(5301, {"conference", "#88"}));
  ASSERT_TRUE(a.wait_output("publishing stream 1")) << a.out() << a.err();
  Cli b(dir.path(), cmd(5302, {"conference", "#88"}));
  Cli c(dir.path(), cmd(5303, {"conference", "#88"}));
  ASSERT_TRUE(c.wait_output("receiving u5301 stream 1")) << c.out() << c.err();
  ASSERT_TRUE(c.wait_output("receiving u5302 stream 1")) << c.out() << c.err();
  ASSERT_TRUE(a.wait_output("receiving u5303 stream 1")) << a.out() << a.err();
  ASSERT_TRUE(b.wait_output("receiving u5303 stream 1")) << b.out() << b.err();
  c.type("leave\n");
  EXPECT_EQ(c.wait(), 0) << c.err();
  ASSERT_TRUE(a.wait_output("u5303 left: stream 1 ended")) << a.out();
  ASSERT_TRUE(b.wait_output("u5303 left: stream 1 ended")) << b.out();
  b.type("leave\n");
  EXPECT_EQ(b.wait(), 0) << b.err();
  ASSERT_TRUE(a.wait_output("u5302 left: stream 1 ended")) << a.out();
  a.type("leave\n");
  EXPECT_EQ(a.wait(), 0) << a.err();
  EXPECT_TRUE(in_order(a.out(), {"joined the conference of #88", "publishing stream 1 (audio)",
                                 "u5302 is in the conference", "receiving u5302 stream 1", "u5303 left",
                                 "u5302 left", "left the conference of #88"}))
      << a.out();
  std::string err;
  EXPECT_EQ(run(5301, {"conference", "#0"}, nullptr, &err), 2) << err;
}

namespace {

// The id history --ids shows for the message with `text`, or "".
std::string id_of(const std::string &history, const std::string &text) {
  size_t at = history.find(text);
  if (at == std::string::npos) return "";
  size_t line = history.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  if (history.compare(line, 3, "id ") != 0) return "";
  return history.substr(line + 3, history.find(' ', line + 3) - line - 3);
}

}  // namespace

// Alice deletes a message for everyone: it goes from Bob's history at his
// next start; then she clears the conversation on her side.
TEST_F(CliTest, DeletingForEveryoneAndClearingAConversation) {
  std::string out, err;
  ASSERT_EQ(run(5002, {"conversations"}), 0);  // Bob exists
  ASSERT_EQ(run(5001, {"send", "u5002", "keep"}), 0);
  ASSERT_EQ(run(5001, {"send", "u5002", "oops"}), 0);
  ASSERT_EQ(run(5002, {"listen", "--count", "2", "--for", "10"}, &out), 0) << out;

  ASSERT_EQ(run(5001, {"history", "--ids", "u5002"}, &out), 0);
  std::string id = id_of(out, "you: oops");
  ASSERT_FALSE(id.empty()) << out;
  ASSERT_EQ(run(5001, {"delete", "--everyone", "u5002", id}, &out, &err), 0) << err;
  ASSERT_EQ(run(5001, {"history", "u5002"}, &out), 0);
  EXPECT_EQ(out.find("oops"), std::string::npos) << out;

  ASSERT_EQ(run(5002, {"listen", "--for", "2"}), 0);
  ASSERT_EQ(run(5002, {"history", "u5001"}, &out), 0);
  EXPECT_NE(out.find("u5001: keep"), std::string::npos) << out;
  EXPECT_EQ(out.find("oops"), std::string::npos) << out;

  ASSERT_EQ(run(5001, {"delete-conversation", "u5002"}, &out, &err), 0) << err;
  ASSERT_EQ(run(5001, {"history", "u5002"}, &out), 0);
  EXPECT_NE(out.find("no messages with u5002"), std::string::npos) << out;

  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"delete", "u5002", "abc"}, {"delete", "u5002"},
        {"delete-conversation", "u5002", "--before", "yesterday"}})
    EXPECT_EQ(run(5001, bad, nullptr, &err), 2) << bad[0] << " " << err;
}

// Bob blocks Alice: what she sends meanwhile never shows, not even once he
// lets her through again.
TEST_F(CliTest, BlockingAPeerAndLettingItThroughAgain) {
  std::string out, err;
  ASSERT_EQ(run(5002, {"conversations"}), 0);  // Bob exists
  ASSERT_EQ(run(5002, {"block", "u5001"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("blocked u5001"), std::string::npos) << out;
  ASSERT_EQ(run(5002, {"blocked"}, &out), 0);
  EXPECT_EQ(out, "u5001\n");

  ASSERT_EQ(run(5001, {"send", "u5002", "unwanted"}), 0);
  ASSERT_EQ(run(5002, {"listen", "--for", "2"}, &out), 0);  // taken and dropped
  EXPECT_EQ(out.find("unwanted"), std::string::npos) << out;
  ASSERT_EQ(run(5002, {"unblock", "u5001"}, &out, &err), 0) << err;
  ASSERT_EQ(run(5002, {"blocked"}, &out), 0);
  EXPECT_NE(out.find("you block no one"), std::string::npos) << out;

  ASSERT_EQ(run(5001, {"listen", "--for", "2"}), 0);  // Alice hears of both
  ASSERT_EQ(run(5001, {"send", "u5002", "welcome back"}), 0);
  ASSERT_EQ(run(5002, {"listen", "--count", "1", "--for", "10"}, &out), 0) << out;
  ASSERT_EQ(run(5002, {"history", "u5001"}, &out), 0);
  EXPECT_NE(out.find("welcome back"), std::string::npos) << out;
  EXPECT_EQ(out.find("unwanted"), std::string::npos) << out;

  for (const std::vector<std::string> &bad :
       {std::vector<std::string>{"block"}, {"block", "#7"}, {"unblock", "u5001", "u5003"},
        {"blocked", "u5001"}})
    EXPECT_EQ(run(5002, bad, nullptr, &err), 2) << bad[0] << " " << err;
}
