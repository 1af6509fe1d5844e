// The HTTP client against real servers on loopback: nginx for what real
// servers do, the odd server for what they should not, openssl s_server for
// certificates that must be refused.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/http_errors.h"
#include "support/http_peers.h"
#include "support/capture.h"
#include "support/wait.h"
#include "util/nxjson.h"

namespace {

// What the callbacks of one request saw.
struct Seen {
  std::vector<int> percents;  // receiving states, in order
  std::vector<int> upload_percents;
  std::string body;           // bytes handed to onProgress
  int headers_calls = 0;
  int headers_error = -1;
  HttpResponseInfo info = {};
  int finished_error = 0;
  std::string finished_text;
  int completes = 0;
  std::string effective_url;
  int cancel_at_percent = -1;  // onProgress returns 1 from this percent on
};

int on_progress(HttpRequest *r, int state, int percent, const char *data, int length) {
  Seen *s = (Seen *)r->userData;
  if (state == HTTP_STATE_FINISHED) {
    s->finished_error = percent;
    s->finished_text.assign(data, (size_t)length);
    return 0;
  }
  if (state == HTTP_STATE_SENDING) {
    s->upload_percents.push_back(percent);
    return 0;
  }
  s->percents.push_back(percent);
  if (data) s->body.append(data, (size_t)length);
  return s->cancel_at_percent >= 0 && percent >= s->cancel_at_percent ? 1 : 0;
}

int on_headers(HttpRequest *r, int error, const HttpResponseInfo *info) {
  Seen *s = (Seen *)r->userData;
  s->headers_calls++;
  s->headers_error = error;
  s->info = *info;
  return 0;
}

void on_complete(HttpRequest *r) {
  Seen *s = (Seen *)r->userData;
  s->completes++;
  if (r->effectiveUrl) s->effective_url = r->effectiveUrl;
}

struct Request {
  HttpRequest r = {};
  Seen seen;
  std::string url;
  explicit Request(const std::string &u) : url(u) {
    r.url = (char *)url.c_str();
    r.onProgress = on_progress;
    r.onHeaders = on_headers;
    r.onComplete = on_complete;
    r.userData = &seen;
    r.progressInterval = 100;
  }
  int run() { return http_request(&r); }
};

std::string odd_body() {
  std::string b;
  for (int i = 0; i < 4096; i++)
    for (int c = 0; c < 256; c++) b.push_back((char)c);
  return b;
}

std::string pattern(size_t n) {
  std::string s(n, 0);
  uint32_t v = 12345;
  for (size_t i = 0; i < n; i++) {
    v = v * 1103515245 + 12345;
    s[i] = (char)(v >> 16);
  }
  return s;
}

// Every percent below 100 before the one 100, which comes last.
void expect_percents_end_at_100(const std::vector<int> &p) {
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), 100);
  for (size_t i = 0; i + 1 < p.size(); i++) EXPECT_LE(p[i], 99) << "report " << i;
}

}  // namespace

class HttpPeers : public ::testing::Test {
 protected:
  static TempDir *dir;
  static TestPki *pki;
  static NginxPeer *nginx;
  static OddServer *odd;
  static std::string big;  // www/big.bin

  static void SetUpTestSuite() {
    http_init();
    dir = new TempDir;
    pki = new TestPki;
    ASSERT_TRUE(pki->make(dir->path()));
    ASSERT_EQ(http_add_trusted_ca(pki->ca.c_str()), 0);  // HttpsVerification covers the refusals
    nginx = new NginxPeer;
    ASSERT_TRUE(nginx->start(*dir, *pki));
    odd = new OddServer;
    ASSERT_TRUE(odd->start());
    big = pattern(3 * 1024 * 1024 + 17);
    write_file(nginx->www + "/big.bin", big);
    write_file(nginx->www + "/small.bin", "small file");
    write_file(nginx->www + "/empty.bin", "");
  }
  static void TearDownTestSuite() {
    delete odd;
    delete nginx;
    delete pki;
    delete dir;
  }

  TempDir tmp;
};

TempDir *HttpPeers::dir;
TestPki *HttpPeers::pki;
NginxPeer *HttpPeers::nginx;
OddServer *HttpPeers::odd;
std::string HttpPeers::big;

// ---- downloads ---------------------------------------------------------------

TEST_F(HttpPeers, DownloadsToFileOverHttpAndHttpsWithBoundedPercents) {
  for (const std::string &url : {nginx->url("/big.bin"), nginx->tls_url("/big.bin")}) {
    Request q(url);
    std::string path = tmp.file("out.bin");
    q.r.downloadPath = (char *)path.c_str();
    ASSERT_EQ(q.run(), 0) << url << ": " << q.seen.finished_text;
    EXPECT_EQ(read_file(path), big);
    EXPECT_FALSE(file_exists(path + ".inprogress"));
    expect_percents_end_at_100(q.seen.percents);
    EXPECT_EQ(q.seen.headers_calls, 1);
    EXPECT_EQ(q.seen.info.status, 200u);
    EXPECT_EQ(q.seen.info.contentLength, (int64_t)big.size());
    EXPECT_EQ(q.seen.completes, 1);
    EXPECT_EQ(q.seen.effective_url, url);
    EXPECT_EQ(q.r.status, 200);
  }
}

TEST_F(HttpPeers, BodiesWithoutFileReachTheCallbacksWhole) {
  struct Case {
    std::string url, body;
  } cases[] = {
      {nginx->url("/big.bin"), big},
      {odd->url("/nolength"), odd_body()},  // ends with the connection
      {odd->url("/nocontent"), ""},
      {nginx->url("/empty.bin"), ""},
  };
  for (const Case &c : cases) {
    Request q(c.url);
    ASSERT_EQ(q.run(), 0) << c.url << ": " << q.seen.finished_text;
    EXPECT_EQ(q.seen.body.size(), c.body.size()) << c.url;
    EXPECT_TRUE(q.seen.body == c.body) << c.url;
    expect_percents_end_at_100(q.seen.percents);
  }
}

TEST_F(HttpPeers, ZeroLengthDownloadYieldsAnEmptyFile) {
  for (const std::string &url : {nginx->url("/empty.bin"), odd->url("/nocontent")}) {
    Request q(url);
    std::string path = tmp.file("empty");
    q.r.downloadPath = (char *)path.c_str();
    ASSERT_EQ(q.run(), 0) << url;
    EXPECT_TRUE(file_exists(path)) << url;
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(q.seen.percents, std::vector<int>{100});
  }
}

TEST_F(HttpPeers, DownloadDirectoryHoldsTheTemporaryFile) {
  Request q(odd->url("/early"));
  std::string path = tmp.file("final.bin");
  std::string side = tmp.file("side");
  mkdir(side.c_str(), 0755);
  q.r.downloadPath = (char *)path.c_str();
  q.r.downloadDirectory = (char *)side.c_str();
  EXPECT_NE(q.run(), 0);
  EXPECT_EQ(read_file(side + "/final.bin.inprogress").size(), 400u);
  EXPECT_FALSE(file_exists(path));
}

TEST_F(HttpPeers, DownloadLandsAcrossFileSystems) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  std::string side = "/dev/shm/zalvio-http-" + std::to_string(getpid());
  mkdir(side.c_str(), 0700);
  std::string path = tmp.file("across.bin");
  Request q(nginx->url("/big.bin"));
  q.r.downloadPath = (char *)path.c_str();
  q.r.downloadDirectory = (char *)side.c_str();
  EXPECT_EQ(q.run(), 0) << q.seen.finished_text;
  EXPECT_TRUE(read_file(path) == big);
  EXPECT_FALSE(file_exists(side + "/across.bin.inprogress"));  // copied, then unlinked
  rmdir(side.c_str());
}

// ---- short bodies and resume ---------------------------------------------------

TEST_F(HttpPeers, BodyCutShortFailsAndKeepsThePartForResume) {
  std::string path = tmp.file("cut.bin");
  Request cut(odd->url("/early"));
  cut.r.downloadPath = (char *)path.c_str();
  EXPECT_NE(cut.run(), 0);
  EXPECT_EQ(cut.seen.finished_error, HTTP_ERR_RESET);
  EXPECT_FALSE(file_exists(path));
  std::string part = read_file(path + ".inprogress");
  ASSERT_EQ(part.size(), 400u);
  EXPECT_EQ(part, odd_body().substr(0, 400));
  for (int p : cut.seen.percents) EXPECT_LT(p, 100);

  // The rest, from a server that honours the range; then from one that
  // answers a range of unknown total.
  for (const std::string &url : {odd->url("/openrange")}) {
    Request rest(url);
    rest.r.downloadPath = (char *)path.c_str();
    rest.r.flags = HTTP_FLAG_RESUME;
    ASSERT_EQ(rest.run(), 0) << rest.seen.finished_text;
    EXPECT_EQ(rest.r.rangeStart, 400);
    EXPECT_EQ(rest.seen.info.status, 206u);
    EXPECT_TRUE(read_file(path) == odd_body());
  }
}

TEST_F(HttpPeers, ResumeAppendsOnlyWhatIsMissing) {
  std::string path = tmp.file("big.bin");
  write_file(path + ".inprogress", big.substr(0, 1000000));
  Request q(nginx->url("/big.bin"));
  q.r.downloadPath = (char *)path.c_str();
  q.r.flags = HTTP_FLAG_RESUME;
  ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
  EXPECT_EQ(q.seen.info.status, 206u);
  EXPECT_EQ(q.seen.info.contentStart, 1000000);
  EXPECT_TRUE(read_file(path) == big);
  expect_percents_end_at_100(q.seen.percents);
  EXPECT_GE(q.seen.percents.front(), 30);  // counted from the bytes already there
}

TEST_F(HttpPeers, ResumeStartsOverWhenTheServerIgnoresTheRange) {
  std::string path = tmp.file("norange.bin");
  write_file(path + ".inprogress", std::string(5000, 'Z'));
  Request q(odd->url("/norange"));
  q.r.downloadPath = (char *)path.c_str();
  q.r.flags = HTTP_FLAG_RESUME;
  ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
  EXPECT_EQ(q.seen.info.status, 200u);
  std::string got = read_file(path);
  EXPECT_EQ(got.size(), odd_body().size());
  EXPECT_TRUE(got == odd_body());
}

TEST_F(HttpPeers, ResumeOfACompleteFileEndsWith416AsSuccess) {
  std::string path = tmp.file("done.bin");
  write_file(path + ".inprogress", big);
  Request q(nginx->url("/big.bin"));
  q.r.downloadPath = (char *)path.c_str();
  q.r.flags = HTTP_FLAG_RESUME;
  ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
  EXPECT_EQ(q.r.status, 200);
  EXPECT_TRUE(read_file(path) == big);
  EXPECT_EQ(q.seen.percents, std::vector<int>{100});

  // A temporary file longer than the resource is not that file: dropped.
  write_file(path + ".inprogress", big + "extra");
  Request longer(nginx->url("/big.bin"));
  longer.r.downloadPath = (char *)path.c_str();
  longer.r.flags = HTTP_FLAG_RESUME;
  EXPECT_NE(longer.run(), 0);
  EXPECT_EQ(longer.seen.finished_error, HTTP_ERR_NOT_FOUND);
  EXPECT_EQ(longer.r.status, 416);
  EXPECT_FALSE(file_exists(path + ".inprogress"));
  EXPECT_TRUE(read_file(path) == big);  // the complete earlier file stays: nothing replaced it
}

TEST_F(HttpPeers, RangeThatDisagreesWithItsLengthIsAProtocolError) {
  std::string path = tmp.file("bad.bin");
  Request q(odd->url("/badrange"));
  q.r.downloadPath = (char *)path.c_str();
  EXPECT_NE(q.run(), 0);
  EXPECT_EQ(q.seen.finished_error, HTTP_ERR_PROTOCOL);
  EXPECT_EQ(q.r.status, HTTP_STATUS_PROTOCOL_ERROR);
  EXPECT_FALSE(file_exists(path));
}

// ---- certificates -------------------------------------------------------------

TEST(HttpsVerification, RefusesWrongHostAndSelfSignedUnlessTold) {
  TempDir dir;
  TestPki pki;
  ASSERT_TRUE(pki.make(dir.path()));
  http_add_trusted_ca(pki.ca.c_str());  // the wrong-host certificate is signed by a trusted CA
  TlsServer wrong, self;
  ASSERT_TRUE(wrong.start(pki.wrong_cert, pki.wrong_key));
  ASSERT_TRUE(self.start(pki.self_cert, pki.self_key));
  for (int port : {wrong.port, self.port}) {
    Request q("https://localhost:" + std::to_string(port) + "/");
    q.r.maxAttempts = 1;
    EXPECT_NE(q.run(), 0) << port;
    EXPECT_EQ(q.seen.finished_error, HTTP_ERR_TLS) << port;
    EXPECT_EQ(q.r.status, HTTP_STATUS_TLS_ERROR);
    EXPECT_EQ(q.seen.completes, 1);
  }
  StdoutCapture log;
  Request dev("https://localhost:" + std::to_string(self.port) + "/");
  dev.r.flags = HTTP_FLAG_INSECURE;
  EXPECT_EQ(dev.run(), 0) << dev.seen.finished_text;
  EXPECT_TRUE(log.contains("certificate checks are off"));
}

// ---- schemes, redirects and what follows them -----------------------------------

TEST_F(HttpPeers, FollowsRedirectsWithinTheAttemptsAndOnlyToHttp) {
  struct Case {
    std::string url;
    int attempts, result, status, error;
    std::string body;
  } cases[] = {
      {nginx->url("/moved"), 0, 0, 200, 0, "small file"},
      {nginx->url("/found"), 2, 0, 200, 0, "small file"},
      {nginx->tls_url("/to-plain"), 0, 0, 200, 0, "small file"},
      {odd->url("/chain?4"), 0, 0, 200, 0, "end of chain"},         // 5 attempts: 4 redirects
      {odd->url("/chain?5"), 0, -1, 302, HTTP_ERR_REDIRECT, ""},     // one too many
      {nginx->url("/found"), 1, -1, 302, HTTP_ERR_REDIRECT, ""},
      {odd->url("/to-file"), 0, -1, 902, HTTP_ERR_BAD_URL, ""},
      {odd->url("/to?url=gopher://127.0.0.1/"), 0, -1, 902, HTTP_ERR_BAD_URL, ""},
      {"ftp://127.0.0.1/x", 0, -1, 902, HTTP_ERR_BAD_URL, ""},
      {"http:///x", 0, -1, 901, HTTP_ERR_BAD_URL, ""},
      {"http://h:8a/", 0, -1, 903, HTTP_ERR_BAD_URL, ""},
  };
  for (const Case &c : cases) {
    Request q(c.url);
    q.r.maxAttempts = c.attempts;
    EXPECT_EQ(q.run(), c.result) << c.url;
    EXPECT_EQ(q.r.status, c.status) << c.url;
    EXPECT_EQ(q.seen.finished_error, c.error) << c.url;
    EXPECT_EQ(q.seen.body, c.body) << c.url;
    EXPECT_EQ(q.seen.completes, 1);
  }
}

TEST_F(HttpPeers, CredentialsAndCookiesStayWithTheirOrigin) {
  std::string here = "http://127.0.0.1:" + std::to_string(odd->port);
  std::string there = "http://localhost:" + std::to_string(odd->port);
  std::string creds = "http://Mufasa:Circle%20Of%20Life@127.0.0.1:" + std::to_string(odd->port);
  // The first hop asks for credentials, then redirects to a page that asks
  // again: answered on the same origin, withheld from another.
  Request same(creds + "/to?auth&url=" + here + "/basic");
  EXPECT_EQ(same.run(), 0) << same.seen.finished_text;
  EXPECT_EQ(same.seen.body, "basic ok");
  Request other(creds + "/to?auth&url=" + there + "/basic");
  EXPECT_NE(other.run(), 0);
  EXPECT_EQ(other.r.status, 401);

  struct Case {
    std::string target;
    bool keeps;
  } cases[] = {{here + "/echo", true}, {there + "/echo", false}};
  for (const Case &c : cases) {
    Request q(odd->url("/to?url=" + c.target));
    q.r.cookie = (char *)"session=token123";
    q.r.extraHeader = (char *)"X-Access: token456";
    ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
    EXPECT_EQ(q.seen.body.find("token123") != std::string::npos, c.keeps) << c.target;
    EXPECT_EQ(q.seen.body.find("token456") != std::string::npos, c.keeps) << c.target;
  }
  // A body (which may carry the access token) is not re-sent elsewhere.
  Request post(odd->url("/to?307&url=" + there + "/echo"));
  post.r.postData = (char *)"auth=token789";
  EXPECT_NE(post.run(), 0);
  EXPECT_EQ(post.seen.finished_error, HTTP_ERR_REDIRECT);
  EXPECT_EQ(post.seen.body.find("token789"), std::string::npos);
}

TEST_F(HttpPeers, SendsTheHeadersTheDescriptorAsksFor) {
  struct Case {
    std::function<void(HttpRequest *)> set;
    std::vector<std::string> sent, absent;
  } cases[] = {
      {[](HttpRequest *) {},
       {"Accept: */*", "Accept-Encoding: identity", "User-Agent: zalvio/2.0"},
       {"Range:", "If-None-Match", "Cache-Control", "Referer"}},
      {[](HttpRequest *r) {
         r->etag = (char *)"v1";
         r->ifModifiedSince = 784111777;
         r->flags = HTTP_FLAG_NO_CACHE;
         r->referer = (char *)"AUTO";
         r->accept = (char *)"";
         r->userAgent = (char *)"agent/1";
         r->rangeStart = 5;
         r->rangeEnd = 9;
       },
       {"If-None-Match: \"v1\"", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "Cache-Control: no-cache",
        "Referer: " + odd->url("/echo"), "User-Agent: agent/1", "Range: bytes=5-9"},
       {"Accept:"}},
      {[](HttpRequest *r) { r->etag = (char *)"\"quoted\""; }, {"If-None-Match: \"quoted\""}, {}},
  };
  for (const Case &c : cases) {
    Request q(odd->url("/echo"));
    c.set(&q.r);
    ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
    std::string lines = q.seen.body + "\r\n";
    for (const std::string &h : c.sent) EXPECT_NE(lines.find(h + "\r\n"), std::string::npos) << h << "\n" << q.seen.body;
    for (const std::string &h : c.absent) EXPECT_EQ(q.seen.body.find(h), std::string::npos) << h << "\n" << q.seen.body;
  }
  Request head(nginx->url("/big.bin"));
  head.r.flags = HTTP_FLAG_HEAD;
  std::string path = tmp.file("head.bin");
  head.r.downloadPath = (char *)path.c_str();
  ASSERT_EQ(head.run(), 0);
  EXPECT_EQ(head.seen.info.contentLength, (int64_t)big.size());
  EXPECT_EQ(head.seen.body, "");
  EXPECT_FALSE(file_exists(path + ".inprogress"));
}

TEST_F(HttpPeers, LineBreaksInCallerTextsNeverReachTheWire) {
  Request q(odd->url("/echo"));
  q.r.cookie = (char *)"a=1\r\nX-Evil: 1";
  EXPECT_NE(q.run(), 0);
  EXPECT_EQ(q.seen.finished_error, HTTP_ERR_BAD_URL);
}

// ---- timeouts and cancel --------------------------------------------------------

TEST_F(HttpPeers, EveryWaitIsBounded) {
  struct Case {
    std::string path;
    int32_t header_ms, read_ms;
    uint32_t total_ms;
    const char *text;
  } cases[] = {
      {"/silent", 1000, 0, 0, "header timeout"},
      {"/stall", 0, 1000, 0, "read timeout"},
      {"/slow", 0, 0, 1500, "total timeout reached"},
  };
  for (const Case &c : cases) {
    Request q(odd->url(c.path));
    q.r.headerTimeout = c.header_ms;
    q.r.readTimeout = c.read_ms;
    q.r.totalTimeout = c.total_ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(q.run(), 0) << c.path;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(q.seen.finished_error, HTTP_ERR_TIMEOUT) << c.path;
    EXPECT_EQ(q.seen.finished_text, c.text) << c.path;
    EXPECT_GE(s, 0.9) << c.path;
    EXPECT_LT(s, 20) << c.path;  // bounded; generous for a loaded machine
  }
}

TEST_F(HttpPeers, CancelStopsWithinAProgressPeriod) {
  // From another thread, through the flag.
  Request q(nginx->url("/slow/big.bin"));
  std::string path = tmp.file("slow.bin");
  q.r.downloadPath = (char *)path.c_str();
  q.r.progressInterval = 1000;
  std::thread canceller([&] {
    // Some moment into the transfer; no event to wait for, and any moment works.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    http_cancel(&q.r);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(q.run(), 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  canceller.join();
  EXPECT_EQ(q.seen.finished_error, HTTP_ERR_CANCELED);
  EXPECT_EQ(q.seen.finished_text, "Canceled");
  EXPECT_LT(s, 10);
  EXPECT_TRUE(file_exists(path + ".inprogress"));  // kept for a resume

  // While the server says nothing at all.
  Request silent(odd->url("/silent"));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // as above, while it waits for headers
    http_cancel(&silent.r);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_NE(silent.run(), 0);
  s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  later.join();
  EXPECT_EQ(silent.seen.finished_error, HTTP_ERR_CANCELED);
  EXPECT_LT(s, 8);  // the header timeout (10 s) did not end it

  // From the progress callback.
  Request r(nginx->url("/slow/big.bin"));
  r.seen.cancel_at_percent = 0;
  EXPECT_NE(r.run(), 0);
  EXPECT_EQ(r.seen.finished_error, HTTP_ERR_CANCELED);
}

// ---- servers that misbehave -----------------------------------------------------

TEST_F(HttpPeers, GarbageEndlessHeadersAndOversizedBodiesFailCleanly) {
  struct Case {
    std::string path;
    uint64_t cap;
    int error;
  } cases[] = {
      {"/garbage", 0, HTTP_ERR_PROTOCOL},
      {"/endless-headers", 0, HTTP_ERR_PROTOCOL},
      {"/huge", 1 << 20, HTTP_ERR_PROTOCOL},
      {"/huge-nolength", 1 << 20, HTTP_ERR_PROTOCOL},
  };
  for (const Case &c : cases) {
    Request q(odd->url(c.path));
    q.r.maxBodySize = c.cap;
    q.r.totalTimeout = 60000;
    EXPECT_NE(q.run(), 0) << c.path;
    EXPECT_EQ(q.seen.finished_error, c.error) << c.path << ": " << q.seen.finished_text;
    EXPECT_LE(q.seen.body.size(), c.cap) << c.path;
  }
}

TEST_F(HttpPeers, ErrorStatusesReportTheirCodeAndWriteNoFile) {
  std::string path = tmp.file("missing.bin");
  Request q(nginx->url("/missing.bin"));
  q.r.downloadPath = (char *)path.c_str();
  EXPECT_NE(q.run(), 0);
  EXPECT_EQ(q.r.status, 404);
  EXPECT_EQ(q.seen.finished_error, HTTP_ERR_NOT_FOUND);
  EXPECT_EQ(q.seen.finished_text, "Not Found");
  EXPECT_EQ(q.seen.headers_error, HTTP_ERR_NOT_FOUND);
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(read_file(path + ".inprogress"), "");  // nothing of the error page

  Request refused("http://127.0.0.1:" + std::to_string(free_port()) + "/");
  EXPECT_NE(refused.run(), 0);
  EXPECT_EQ(refused.seen.finished_error, HTTP_ERR_REFUSED);
}

// ---- posts, uploads and JSON answers -------------------------------------------

TEST_F(HttpPeers, PostAnsweredWith201IsASuccessWithItsJson) {
  Request q(odd->url("/created"));
  q.r.postData = (char *)"op=upload&mid=1";
  ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
  EXPECT_EQ(q.r.status, 201);
  const nx_json *js = json_parse(q.seen.body.c_str());
  ASSERT_NE(js, nullptr);
  EXPECT_STREQ(json_get_string(js, "result", ""), "ok");
  EXPECT_EQ(json_get_int(js, "got", 0), 15);
  json_free(js);
}

TEST_F(HttpPeers, JsonAnswersLargeAndHostile) {
  Request big_json(odd->url("/bigjson"));
  ASSERT_EQ(big_json.run(), 0);
  EXPECT_GT(big_json.seen.body.size(), 2000u);
  const nx_json *js = json_parse(big_json.seen.body.c_str());
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(json_get(js, "items")->length, 60);
  json_free(js);

  Request deep(odd->url("/deepjson"));
  ASSERT_EQ(deep.run(), 0);
  StdoutCapture quiet;
  EXPECT_EQ(json_parse(deep.seen.body.c_str()), nullptr);
}

TEST_F(HttpPeers, UploadsAFileAsAMultipartForm) {
  std::string file = tmp.file("photo.jpg");
  std::string content = pattern(300000);
  write_file(file, content);
  struct Case {
    uint64_t offset;
  } cases[] = {{0}, {1000}};
  for (const Case &c : cases) {
    Request q(odd->url("/upload"));
    q.r.postData = (char *)"op=upload&mid=42&auth=a%2Bb";
    q.r.uploadPath = (char *)file.c_str();
    q.r.uploadContentType = (char *)"image/jpeg";
    q.r.uploadOffset = c.offset;
    ASSERT_EQ(q.run(), 0) << q.seen.finished_text;
    EXPECT_EQ(q.r.uploadSize, content.size());
    const nx_json *js = json_parse(q.seen.body.c_str());
    ASSERT_NE(js, nullptr) << q.seen.body;
    const nx_json *fields = json_get(js, "fields");
    EXPECT_STREQ(json_get_string(fields, "op", ""), "upload");
    EXPECT_STREQ(json_get_string(fields, "auth", ""), "a%2Bb");  // as given, not decoded
    EXPECT_STREQ(json_get_string(fields, "file_offset", "none"), c.offset ? "1000" : "none");
    EXPECT_EQ(json_get_int(js, "file_size", 0), (int64_t)(content.size() - c.offset));
    std::string head = json_get_string(js, "file_head", "");
    EXPECT_NE(head.find("name=\"file\"; filename=\"photo.jpg\""), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: image/jpeg"), std::string::npos) << head;
    json_free(js);
    ASSERT_FALSE(q.seen.upload_percents.empty());
    EXPECT_EQ(q.seen.upload_percents.back(), 100);
  }

  Request bad(odd->url("/upload"));
  bad.r.postData = (char *)"op=upload&noequals";
  bad.r.uploadPath = (char *)file.c_str();
  StdoutCapture log;
  EXPECT_NE(bad.run(), 0);
  EXPECT_EQ(bad.seen.finished_text, "bad post data");
  EXPECT_TRUE(log.contains("bad post data"));
}

// ---- authentication ---------------------------------------------------------------

TEST_F(HttpPeers, AnswersBasicAndDigestChallenges) {
  std::string creds = "http://Mufasa:Circle%20Of%20Life@127.0.0.1:" + std::to_string(odd->port);
  std::string wrong = "http://Mufasa:wrong@127.0.0.1:" + std::to_string(odd->port);
  struct Case {
    std::string url;
    int result;
    std::string body;
  } cases[] = {
      {creds + "/basic", 0, "basic ok"},
      {creds + "/digest", 0, "digest ok"},
      {creds + "/digest?auth", 0, "digest ok"},
      {creds + "/digest?auth,auth-int", 0, "digest ok"},
      {wrong + "/digest?auth", -1, ""},
      {wrong + "/basic", -1, ""},
      {odd->url("/basic"), -1, ""},  // no credentials to answer with
  };
  for (const Case &c : cases) {
    Request q(c.url);
    EXPECT_EQ(q.run(), c.result) << c.url;
    EXPECT_EQ(q.seen.body, c.body) << c.url;
    if (c.result) {
      EXPECT_EQ(q.r.status, 401) << c.url;
      EXPECT_EQ(q.seen.finished_error, HTTP_ERR_DENIED) << c.url;
    }
  }
}

// ---- connection reuse ------------------------------------------------------------

TEST_F(HttpPeers, ReusesConnectionsPerHostPortAndTlsMode) {
  // The connections of the n requests after the first `from` logged.
  // nginx writes a line after it answered, so the last lines may still be
  // on their way when the client has its answer.
  auto connections_of = [&](size_t from, size_t n) {
    std::vector<std::string> all;
    EXPECT_TRUE(wait_until([&] {
      all = nginx->connections();
      return all.size() >= from + n;
    })) << all.size() << " lines, waiting for " << from + n;
    all.resize(from + n);  // missing lines read as empty, and the comparisons say so
    return std::vector<std::string>(all.begin() + (long)from, all.end());
  };
  auto get = [&](const std::string &url, uint32_t flags) {
    Request q(url);
    q.r.flags = flags;
    EXPECT_EQ(q.run(), 0) << url;
  };
  size_t before = nginx->connections().size();
  get(nginx->url("/small.bin"), 0);
  get(nginx->url("/small.bin"), 0);
  get(nginx->tls_url("/small.bin"), 0);
  get(nginx->tls_url("/small.bin"), 0);
  get(nginx->url("/small.bin"), HTTP_FLAG_NO_KEEPALIVE);
  get(nginx->url("/small.bin"), HTTP_FLAG_NO_KEEPALIVE);
  std::vector<std::string> c = connections_of(before, 6);
  EXPECT_EQ(c[0], c[1]);  // kept alive
  EXPECT_EQ(c[2], c[3]);
  EXPECT_NE(c[1], c[2]);  // another port and TLS mode
  EXPECT_NE(c[4], c[5]);  // keep-alive refused by the caller
  EXPECT_NE(c[3], c[4]);

  // A server that closes after each answer gets a fresh connection each time.
  before = nginx->connections().size();
  get(nginx->url("/close/small.bin"), 0);
  get(nginx->url("/close/small.bin"), 0);
  c = connections_of(before, 2);
  EXPECT_NE(c[0], c[1]);
}

// ---- on the workers ------------------------------------------------------------------

namespace {
struct Batch {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  int ok = 0;
};

void batch_complete(HttpRequest *r) {
  Batch *b = (Batch *)r->userData;
  std::lock_guard<std::mutex> g(b->m);
  b->done++;
  if (r->error == 0 && r->status == 200) b->ok++;
  b->cv.notify_all();
}
}  // namespace

TEST_F(HttpPeers, WorkersRunCopiedRequestsAndFreeThem) {
  Batch b;
  const int kRequests = 12;
  for (int i = 0; i < kRequests; i++) {
    HttpRequest *r = (HttpRequest *)calloc(1, sizeof(HttpRequest));
    std::string url = nginx->url("/small.bin");
    std::string path = tmp.file("w" + std::to_string(i));
    r->url = (char *)url.c_str();
    r->downloadPath = (char *)path.c_str();
    r->userData = &b;
    r->onComplete = batch_complete;
    ASSERT_EQ(http_start(r, true, i % 2 == 0), 0);  // the texts above die here
  }
  std::unique_lock<std::mutex> lock(b.m);
  ASSERT_TRUE(b.cv.wait_for(lock, std::chrono::seconds(60), [&] { return b.done == kRequests; }));
  EXPECT_EQ(b.ok, kRequests);
  for (int i = 0; i < kRequests; i++) EXPECT_EQ(read_file(tmp.file("w" + std::to_string(i))), "small file");
}
