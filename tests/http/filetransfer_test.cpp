// File transfers against the storage endpoint (zalvio-storage over a
// stand-in service's directory), and the rules that need no server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "http/filetransfer.h"
#include "support/service_harness.h"
#include "support/storage_harness.h"
#include "support/tempdir.h"

namespace {

struct Done {
  uint64_t id;
  int percent;
  std::string url, tag, path;
};

// Records what the table reports; waits on a condition with a generous deadline.
class Recorder : public FileTransferHost {
 public:
  std::map<std::string, std::string> files_by_tag;

  void transfer_done(uint64_t id, int percent, const char *url, const char *tag,
                     const char *path) override {
    std::lock_guard<std::mutex> g(mu_);
    done_.push_back({id, percent, url ? url : "", tag ? tag : "", path ? path : ""});
    cv_.notify_all();
  }
  void transfer_progress(uint64_t id, uint32_t, int percent, const char *) override {
    std::lock_guard<std::mutex> g(mu_);
    progress_[id].push_back(percent);
  }
  int find_file_by_tag(const char *tag, std::string *path) override {
    auto it = files_by_tag.find(tag);
    if (it == files_by_tag.end()) return -1;
    *path = it->second;
    return 0;
  }
  bool wait_done(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return done_.size() >= n; });
  }
  std::vector<Done> done() {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
  }
  std::vector<int> progress(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return progress_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Done> done_;
  std::map<uint64_t, std::vector<int>> progress_;
};

std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_all(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

class FileTransferTest : public ::testing::Test {
 protected:
  ServiceHarness svc;
  StorageHarness storage;
  TempDir dir;
  Recorder host;
  std::string token;

  void SetUp() override { start_storage({}); }

  void start_storage(const std::vector<std::string> &extra) {
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(storage.start(svc.dir(), extra));
    http_init();
    ASSERT_EQ(http_add_trusted_ca(svc.ca_file().c_str()), 0);
    token = svc.mint_token(1001);
    ASSERT_FALSE(token.empty());
  }

  FileTransferConfig config(const std::string &tok) {
    FileTransferConfig c;
    c.storage_url = storage.upload_url();
    c.token = tok;
    c.uid = 1001;
    c.sender = "u1001";
    c.temp_dir = dir.path();
    return c;
  }

  // Uploads `path` as message `id`; the outcome.
  Done upload(FileTransfers &ft, uint64_t id, const std::string &path, const std::string &name,
              size_t expect_done) {
    EXPECT_EQ(ft.create(id, 0, FT_OP_UPLOAD, path.c_str(), nullptr, name.c_str(), 0, 0, 0),
              FT_OP_UPLOAD);
    EXPECT_EQ(ft.start(id, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(host.wait_done(expect_done));
    return host.done().back();
  }
};

TEST_F(FileTransferTest, UploadThenDownloadWithTheForm) {
  std::string src = dir.file("photo.jpg"), bytes = pattern(3 << 20, 1);
  write_all(src, bytes);
  FileTransfers ft(&host);
  ft.configure(config(token));
  Done up = upload(ft, 7, src, "holiday.jpg", 1);
  EXPECT_EQ(up.percent, 100);
  EXPECT_EQ(up.url.rfind(storage.base_url() + "/files/", 0), 0u) << up.url;
  std::vector<int> p = host.progress(7);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), 0);
  for (size_t i = 1; i < p.size(); i++) EXPECT_LE(p[i - 1], p[i]);
  EXPECT_LE(p.back(), 99);

  std::string dst = dir.file("in/sub/holiday.jpg");
  ASSERT_EQ(file_transfer_mode(dst.c_str(), up.url.c_str(), uint32_t(bytes.size()), FT_FILEFLAG_FORM, 1, true),
            FT_MODE_DOWNLOAD);
  EXPECT_EQ(ft.create(8, 0, FT_OP_DOWNLOAD, dst.c_str(), up.url.c_str(), "", uint32_t(bytes.size()),
                      FT_FILEFLAG_FORM, 0), FT_OP_DOWNLOAD);
  EXPECT_TRUE(ft.path_in_use(dst.c_str()));
  EXPECT_EQ(ft.start(8, 0, nullptr, nullptr), 0);
  EXPECT_EQ(ft.start(8, 0, nullptr, nullptr), 0);  // already running: one transfer
  ASSERT_TRUE(host.wait_done(2));
  Done down = host.done().back();
  EXPECT_EQ(down.id, 8u);
  EXPECT_EQ(down.percent, 100);
  EXPECT_EQ(down.tag, "holiday.jpg");
  EXPECT_TRUE(read_all(dst) == bytes);
  EXPECT_TRUE(ft.wait_idle(10000));
  EXPECT_EQ(ft.active(), 0);
  EXPECT_FALSE(ft.path_in_use(dst.c_str()));
  EXPECT_EQ(file_transfer_mode(dst.c_str(), up.url.c_str(), uint32_t(bytes.size()), 0, 1, false),
            FT_MODE_NONE);
}

TEST_F(FileTransferTest, RefusalsFail) {
  std::string src = dir.file("a.bin");
  write_all(src, pattern(1000, 2));
  {
    FileTransfers ft(&host);
    ft.configure(config("0123456789abcdef0123456789abcdef-not-registered"));
    EXPECT_EQ(upload(ft, 1, src, "a.bin", 1).percent, -1);  // 403
  }
  FileTransfers ft(&host);
  ft.configure(config(token));
  Done up = upload(ft, 2, src, "a.bin", 2);
  ASSERT_EQ(up.percent, 100);
  // An unknown file of the endpoint, and a known one without the form (no token).
  std::string unknown = storage.base_url() + "/files/00000000000000000000000000000000/x";
  struct Case { uint64_t id; std::string url; uint32_t flags; } cases[] = {
    {3, unknown, FT_FILEFLAG_FORM},
    {4, up.url, 0},
  };
  size_t n = 2;
  for (const Case &c : cases) {
    std::string dst = dir.file("d" + std::to_string(c.id));
    ft.create(c.id, 0, FT_OP_DOWNLOAD, dst.c_str(), c.url.c_str(), "", 0, c.flags, 0);
    ASSERT_EQ(ft.start(c.id, 0, nullptr, nullptr), 0);
    ASSERT_TRUE(host.wait_done(++n));
    EXPECT_EQ(host.done().back().percent, -1) << c.url;
    EXPECT_NE(access(dst.c_str(), F_OK), 0);  // nothing half-written in place
  }
}

TEST_F(FileTransferTest, SizeLimitRefusesTheUpload) {
  storage.stop();
  ASSERT_TRUE(storage.start(svc.dir(), {"--max-size", "100000"}));
  std::string src = dir.file("big.bin");
  write_all(src, pattern(2 << 20, 3));
  FileTransfers ft(&host);
  ft.configure(config(token));
  EXPECT_EQ(upload(ft, 1, src, "big.bin", 1).percent, -1);
  write_all(src, pattern(90000, 3));
  EXPECT_EQ(upload(ft, 2, src, "big.bin", 2).percent, 100);  // under it still goes
}

// The server names a file another message already holds, with the same
// size: it is copied from there and the body is never read.
TEST_F(FileTransferTest, KnownFileIsCopiedNotDownloaded) {
  std::string src = dir.file("orig.bin"), bytes = pattern(200000, 4);
  write_all(src, bytes);
  FileTransfers ft(&host);
  ft.configure(config(token));
  Done up = upload(ft, 1, src, "same.bin", 1);
  ASSERT_EQ(up.percent, 100);
  std::string local = dir.file("local-copy.bin"), marked = pattern(200000, 5);
  write_all(local, marked);  // same size, other bytes: proves where the copy came from
  host.files_by_tag["same.bin"] = local;
  std::string dst = dir.file("new.bin");
  ft.create(2, 0, FT_OP_DOWNLOAD, dst.c_str(), up.url.c_str(), "", 200000, FT_FILEFLAG_FORM, 0);
  ASSERT_EQ(ft.start(2, 0, nullptr, nullptr), 0);
  ASSERT_TRUE(host.wait_done(2));
  EXPECT_EQ(host.done().back().percent, 100);
  EXPECT_TRUE(read_all(dst) == marked);
  // Onto itself: nothing is copied, nothing is lost. (A fresh temporary
  // directory: the cancelled download above left its partial file to resume.)
  TempDir temp2;
  FileTransferConfig c = config(token);
  c.temp_dir = temp2.path();
  ft.configure(c);
  host.files_by_tag["same.bin"] = dst;
  ft.create(3, 0, FT_OP_DOWNLOAD, dst.c_str(), up.url.c_str(), "", 400000, FT_FILEFLAG_FORM, 0);
  ASSERT_EQ(ft.start(3, 0, nullptr, nullptr), 0);
  ASSERT_TRUE(host.wait_done(3));
  EXPECT_EQ(host.done().back().percent, 100);
  EXPECT_TRUE(read_all(dst) == marked);
}

// A plain HTTP listener on loopback that records one request and answers
// with a fixed response.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string request() {
    std::lock_guard<std::mutex> g(mu_);
    return request_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::string answer_;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;

  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      size_t cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos || cl > head ? 0 : size_t(atol(got.c_str() + cl + 16));
      if (got.find("Expect: 100-continue") != std::string::npos && got.size() == head + 4 && want)
        send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      if (got.size() >= head + 4 + want) break;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      request_ = got;
    }
    send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    close(c);
  }
};

// The token never leaves for a host the peer chose: a download URL outside
// the endpoint's origin is fetched with a plain GET, whatever its file flags say.
TEST_F(FileTransferTest, TokenStaysWithTheEndpoint) {
  OneShotServer elsewhere("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  FileTransfers ft(&host);
  ft.configure(config(token));
  std::string dst = dir.file("x.jpg");
  ft.create(1, 0, FT_OP_DOWNLOAD, dst.c_str(), elsewhere.url("/files/x").c_str(), "", 0,
            FT_FILEFLAG_FORM, 0);
  ASSERT_EQ(ft.start(1, 0, nullptr, nullptr), 0);
  ASSERT_TRUE(host.wait_done(1));
  EXPECT_EQ(host.done().back().percent, -1);
  std::string req = elsewhere.request();
  EXPECT_EQ(req.rfind("GET /files/x ", 0), 0u) << req;
  EXPECT_EQ(req.find(token.substr(0, 32)), std::string::npos);
  EXPECT_EQ(req.find("auth="), std::string::npos);
}

// An upload answer longer than the reply buffer cancels the transfer.
TEST_F(FileTransferTest, OversizedAnswerFails) {
  std::string body = "{\"result\":1,\"url\":\"https://x/" + std::string(3000, 'a') + "\"}";
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
  FileTransfers ft(&host);
  FileTransferConfig c = config(token);
  c.storage_url = server.url("/api/api.php");
  ft.configure(c);
  std::string src = dir.file("s.bin");
  write_all(src, "small");
  Done d = upload(ft, 1, src, "s.bin", 1);
  EXPECT_EQ(d.percent, -1);
  EXPECT_NE(server.request().find("name=\"auth\""), std::string::npos);  // an upload carries the form
}

// The reporting rules, driven directly (no request runs).
TEST(FileTransferReport, UploadCompletesOnlyWithItsUrl) {
  Recorder host;
  FileTransfers ft(&host);
  ASSERT_EQ(ft.create(5, 0, FT_OP_UPLOAD, "/tmp/none", nullptr, "", 0, 0, 0), FT_OP_UPLOAD);
  EXPECT_EQ(ft.create(6, 0, FT_OP_DOWNLOAD, "/tmp/none", "http://x/", "", 0, 0, 0), FT_OP_UPLOAD);  // same path
  ft.progress(5, 0, 40, nullptr);
  ft.progress(5, 0, 40, nullptr);   // repeated: dropped
  ft.progress(5, 0, 100, nullptr);  // no URL yet: 99
  ft.progress(5, 0, 70, nullptr);   // after 99: dropped
  EXPECT_EQ(host.progress(5), (std::vector<int>{40, 99}));
  EXPECT_TRUE(host.done().empty());
  EXPECT_EQ(ft.progress(5, 0, 30, "https://s/files/1"), 0);
  ASSERT_EQ(host.done().size(), 1u);
  EXPECT_EQ(host.done()[0].percent, 100);
  EXPECT_EQ(host.done()[0].url, "https://s/files/1");
  EXPECT_EQ(ft.progress(5, 0, -1, nullptr), -1);  // finished: nothing more
  EXPECT_EQ(ft.state(5, 0, nullptr, nullptr), -1);
}

TEST(FileTransferReport, FailureReportsOnceAndQuietFlagHidesProgress) {
  Recorder host;
  FileTransfers ft(&host);
  ft.create(1, 0, FT_OP_DOWNLOAD, "/tmp/q1", "http://x/", "", 0, 0, FT_LOCAL_NO_PROGRESS);
  ft.progress(1, 0, 50, nullptr);
  EXPECT_TRUE(host.progress(1).empty());
  int op = 0, last = 0;
  ASSERT_EQ(ft.state(1, 0, &op, &last), 0);
  EXPECT_EQ(last, 50);
  EXPECT_EQ(ft.progress(1, 0, -1, nullptr), 0);
  EXPECT_EQ(ft.progress(1, 0, -1, nullptr), -1);
  EXPECT_EQ(host.done().size(), 1u);
  EXPECT_EQ(ft.cancel(1, 0), -1);
  // Other sources: not in the message map, and their end is a progress report.
  EXPECT_EQ(ft.create(1, 2, FT_OP_DOWNLOAD, "/tmp/q2", "http://x/", "", 0, 0, 0), FT_OP_DOWNLOAD);
  EXPECT_EQ(ft.state(1, 0, nullptr, nullptr), -1);
  EXPECT_EQ(ft.cancel(1, 2), 0);
}

TEST(FileTransferRules, TimeoutsRepliesTagsAndForm) {
  EXPECT_EQ(file_transfer_timeout(10 << 20), 300000u);
  EXPECT_EQ(file_transfer_timeout(1 << 20), 90000u);
  EXPECT_EQ(file_transfer_timeout(2 << 20), 120000u);
  struct Reply { const char *text; int ok; const char *url; } replies[] = {
    {"{\"result\":1,\"url\":\"https://s/f\"}", 1, "https://s/f"},
    {"{\"result\":0,\"url\":\"https://s/f\"}", 0, ""},
    {"{\"result\":0}", 0, ""},
    {"{\"url\":\"https://s/f\"}", 0, ""},
    {"{\"result\":1,\"url\":\"\"}", 0, ""},
    {"{\"result\":1", 0, ""},
    {"", 0, ""},
  };
  for (const Reply &r : replies) {
    std::string url;
    EXPECT_EQ(file_transfer_reply(r.text, &url), r.ok) << r.text;
    EXPECT_EQ(url, r.url);
  }
  EXPECT_EQ(file_transfer_tag("\"\"a b.jpg\"; x"), "a b.jpg");
  EXPECT_EQ(file_transfer_tag(std::string(100, 'n').c_str()), std::string(63, 'n'));
  FileTransferConfig c;
  c.token = "T&K";
  c.uid = 1001;
  c.sender = "u1001";
  EXPECT_EQ(file_transfer_form(true, 9, 0, c, 12, "a b.jpg"),
            "op=upload&mid=9&source=0&uid=1001&size=12&filename=a%20b.jpg&auth=T%26K&sender=u1001");
  c.upload_auth = "UA";
  EXPECT_EQ(file_transfer_form(false, 9, 0, c, 12, "x"),
            "op=download&mid=9&source=0&uid=1001&auth=UA&sender=u1001");
}

TEST(FileTransferRules, Modes) {
  TempDir d;
  std::string have = d.file("have.jpg");
  write_all(have, std::string(100, 'x'));
  std::string none = d.file("new/none.jpg");
  struct Case { std::string path, url; uint32_t size, flags; uint16_t type; int mode; } cases[] = {
    {have, "", 0, 0, 1, FT_MODE_UPLOAD},
    {have, "https://s/f", 0, 0, 1, FT_MODE_NONE},
    {have, "https://s/f", 100, 0, 1, FT_MODE_NONE},
    {have, "https://s/f", 200, 0, 1, FT_MODE_DOWNLOAD},  // short: fetched again
    {none, "https://s/f", 0, 0, 1, FT_MODE_DOWNLOAD},
    {none, "https://s/f", 0, FT_FILEFLAG_NO_AUTO, 1, FT_MODE_NONE},
    {none, "https://s/f", 0, 0, 5, FT_MODE_NONE},        // a document waits to be asked for
    {none, "", 0, 0, 1, FT_MODE_NONE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(file_transfer_mode(c.path.c_str(), c.url.c_str(), c.size, c.flags, c.type, false), c.mode)
        << c.path << " " << c.url << " " << c.size;
}

}  // namespace
