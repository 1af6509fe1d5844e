// Attachments in the message flow: a photo goes from one user to the
// other through the stand-in service and its storage endpoint; the names
// received files get; a refused picture.
#include <gd.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/attachments.h"
#include "http/http.h"
#include "image/images.h"
#include "support/http_peers.h"
#include "support/service_harness.h"
#include "support/storage_harness.h"
#include "support/tempdir.h"

namespace {

using std::chrono::milliseconds;

std::string read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A photo-like JPEG of w x h.
std::string make_jpeg(int w, int h) {
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) im->tpixels[y][x] = gdTrueColor(x * 255 / w, y * 255 / h, (x * y) & 0xff);
  int size = 0;
  void *p = gdImageJpegPtr(im, &size, 90);
  std::string out(static_cast<char *>(p), size_t(size));
  gdFree(p);
  gdImageDestroy(im);
  return out;
}

struct Seen {
  uint64_t id = 0;
  uint64_t flags = 0;
  int progress = 0;
  int transfer_mode = 0;
  std::string text, path, url;
  uint32_t thumbnail_len = 0;
  uint16_t filetype = 0;
  uint32_t filesize = 0;
  std::string title, subtitle;
};

// What the application sees: messages and their updates, with the bundle.
class Listener : public INotify {
 public:
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    MessageBundle b;
    memset(&b, 0, sizeof b);
    if ((p->flags & MSG_FLAG_RICH) && rich_decode(payload, len, &b) != 0) return 0;
    if (!(p->flags & MSG_FLAG_RICH)) {
      std::string text((const char *)payload, len);
      b.message = text.c_str();
      return on_message_bundle(p, peer, &b);
    }
    return on_message_bundle(p, peer, &b);
  }
  int on_message_bundle(MessageParams *p, const char *, MessageBundle *b) override {
    std::lock_guard<std::mutex> g(mu);
    Seen s;
    s.id = p->id;
    s.flags = p->flags;
    s.progress = b->progress;
    s.transfer_mode = b->transfer_mode;
    s.text = b->message ? b->message : "";
    s.path = b->filepath ? b->filepath : "";
    s.url = b->fileurl ? b->fileurl : "";
    s.thumbnail_len = b->thumbnail_len;
    s.filetype = b->filetype;
    s.filesize = b->filesize;
    s.title = b->title ? b->title : "";
    s.subtitle = b->subtitle ? b->subtitle : "";
    seen.push_back(s);
    cv.notify_all();
    return 0;
  }
  // The first delivery satisfying `pred`, waiting up to a minute.
  bool wait_for(const std::function<bool(const Seen &)> &pred, Seen *out) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(60), [&] {
      for (const Seen &s : seen)
        if (pred(s)) {
          *out = s;
          return true;
        }
      return false;
    });
  }
  // Every delivery, one line each, for a failure's message.
  std::string dump() {
    std::string o;
    for (const Seen &s : all())
      o += std::to_string(s.id) + " flags=" + std::to_string(s.flags) + " mode=" +
           std::to_string(s.transfer_mode) + " progress=" + std::to_string(s.progress) + " url=" + s.url +
           " path=" + s.path + "\n";
    return o;
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(storage.start(svc.dir()));
    http_init();
    ASSERT_EQ(http_add_trusted_ca(svc.ca_file().c_str()), 0);  // the endpoint's CA, as the facade adds it
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (HasFailure()) printf("%s\n%s\n", svc.log().c_str(), storage.log().c_str());
  }
  std::unique_ptr<DBApp> make(uint32_t uid, Listener *l, std::string upload_url = "") {
    std::string token = svc.mint_token(uid);
    std::unique_ptr<DBApp> e(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), 400000));
    e->register_listener(0, l, 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    e->set_upload_url((upload_url.empty() ? storage.upload_url() : upload_url).c_str(), nullptr);
    EXPECT_EQ(e->set_credentials(token.c_str()), 0);
    EXPECT_EQ(e->open_database("messages.db"), 0);
    EXPECT_EQ(e->start(), 0);
    return e;
  }
  int send_file(DBApp *e, uint64_t id, const char *to, const std::string &path, const char *text) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = UINT32_MAX;
    p.flags = MSG_FLAG_DELIVERY_RECEIPT;
    MessageBundle bundle;
    memset(&bundle, 0, sizeof bundle);
    bundle.filepath = path.c_str();
    bundle.message = text;
    bundle.localflags = ATTACH_OPT_EMOJI;
    bundle.lat = bundle.lon = RICH_NO_COORDINATE;
    return e->send_rich_message(&p, to, &bundle);
  }

  ServiceHarness svc;
  StorageHarness storage;
  TempDir dir;
  Listener la, lb;
  std::unique_ptr<DBApp> a, b;
};

TEST_F(AttachmentsTest, PhotoGoesFromOneUserToTheOther) {
  a = make(1001, &la);
  b = make(1002, &lb);
  std::string photo = dir.file("beach.jpg"), bytes = make_jpeg(1600, 1200);
  std::ofstream(photo, std::ios::binary) << bytes;
  ASSERT_EQ(send_file(a.get(), 0x5001, "u1002", photo, "look :)"), 0);

  // The sender sees the upload move, then the message goes with its URL.
  Seen sent;
  ASSERT_TRUE(la.wait_for([](const Seen &s) { return s.id == 0x5001 && !s.url.empty() &&
                                                     (s.flags & ATTACH_FLAG_FILE_PRESENT); }, &sent))
      << la.dump();
  EXPECT_EQ(sent.url.rfind(storage.base_url() + "/files/", 0), 0u);
  EXPECT_EQ(sent.text, "look \xF0\x9F\x99\x82");
  bool progressed = false;
  for (const Seen &s : la.all())
    if (s.id == 0x5001 && (s.flags & ATTACH_FLAG_UPDATE) && s.transfer_mode == FT_MODE_PROGRESS) progressed = true;
  EXPECT_TRUE(progressed);

  // The receiver sees the message with its thumbnail and automatic path,
  // then the file in place: the same bytes.
  Seen arrived, present;
  ASSERT_TRUE(lb.wait_for([](const Seen &s) { return (s.id & 0xffffffff) == 0x5001 && !(s.flags & ATTACH_FLAG_UPDATE); }, &arrived))
      << lb.dump();
  EXPECT_GT(arrived.thumbnail_len, 0u);
  EXPECT_LE(arrived.thumbnail_len, 30000u);
  EXPECT_EQ(arrived.filetype, 1);
  EXPECT_EQ(arrived.filesize, bytes.size());
  EXPECT_EQ(arrived.path.rfind(dir.path() + "/u1002/", 0), 0u) << arrived.path;  // in B's storage
  EXPECT_NE(arrived.path.find("/beach.jpg"), std::string::npos) << arrived.path;
  ASSERT_TRUE(lb.wait_for([](const Seen &s) {
    return (s.id & 0xffffffff) == 0x5001 && (s.flags & (ATTACH_FLAG_FILE_PRESENT | ATTACH_FLAG_FILE_FAILED));
  }, &present));
  ASSERT_TRUE(present.flags & ATTACH_FLAG_FILE_PRESENT);
  EXPECT_EQ(present.path, arrived.path);
  EXPECT_TRUE(read_all(present.path) == bytes);

  // The same photo again gets a second name beside the first.
  ASSERT_EQ(send_file(a.get(), 0x5002, "u1002", photo, ""), 0);
  Seen second;
  ASSERT_TRUE(lb.wait_for([](const Seen &s) { return (s.id & 0xffffffff) == 0x5002 && (s.flags & ATTACH_FLAG_FILE_PRESENT); }, &second));
  EXPECT_NE(second.path, present.path);
  EXPECT_NE(second.path.find("beach-1.jpg"), std::string::npos) << second.path;
  EXPECT_TRUE(read_all(second.path) == bytes);
}

// A picture whose header claims more than the decoder may take is refused
// before any decode; a missing file is refused too.
TEST_F(AttachmentsTest, RefusedSends) {
  a = make(1001, &la);
  std::string bomb = dir.file("bomb.jpg"), bytes = make_jpeg(64, 64);
  for (size_t i = 2; i + 8 < bytes.size(); i++)
    if ((uint8_t)bytes[i] == 0xff && (uint8_t)bytes[i + 1] == 0xc0) {
      bytes[i + 5] = char(0x7f);  // height 0x7f..: 32k+ rows
      break;
    }
  std::ofstream(bomb, std::ios::binary) << bytes;
  EXPECT_EQ(send_file(a.get(), 1, "u1002", bomb, "x"), -1);
  EXPECT_EQ(send_file(a.get(), 2, "u1002", dir.file("missing.jpg"), "x"), -1);
}

// A listener that takes connections and never answers: an upload to it
// runs until it is cancelled.
struct SilentEndpoint {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentEndpoint() {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, (sockaddr *)&a, &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentEndpoint() { close(fd); }
};

// A message held for its upload is kept in the store: after an engine that
// ended mid-upload starts again, it is uploaded and sent; one whose file is
// gone by then is reported failed and never sent.
TEST_F(AttachmentsTest, HeldMessageSurvivesARestart) {
  SilentEndpoint silent;
  ASSERT_NE(silent.port, 0);
  std::string photo = dir.file("kept.jpg"), gone = dir.file("gone.jpg"), bytes = make_jpeg(320, 240);
  std::ofstream(photo, std::ios::binary) << bytes;
  std::ofstream(gone, std::ios::binary) << make_jpeg(64, 64);
  a = make(1001, &la, "https://127.0.0.1:" + std::to_string(silent.port) + "/api/api.php");
  ASSERT_EQ(send_file(a.get(), 0x6001, "u1002", photo, "kept"), 0);
  ASSERT_EQ(send_file(a.get(), 0x6002, "u1002", gone, "lost"), 0);
  a.reset();  // ends mid-upload
  ASSERT_EQ(unlink(gone.c_str()), 0);
  for (const Seen &s : la.all()) EXPECT_FALSE(s.flags & ATTACH_FLAG_FILE_FAILED) << la.dump();

  b = make(1002, &lb);
  a = make(1001, &la);
  Seen present, failed;
  ASSERT_TRUE(lb.wait_for([](const Seen &s) {
    return (s.id & 0xffffffff) == 0x6001 && (s.flags & ATTACH_FLAG_FILE_PRESENT);
  }, &present)) << lb.dump();
  EXPECT_EQ(present.text, "kept");
  EXPECT_TRUE(read_all(present.path) == bytes);
  ASSERT_TRUE(la.wait_for([](const Seen &s) { return s.id == 0x6002 && (s.flags & ATTACH_FLAG_FILE_FAILED); }, &failed))
      << la.dump();
  for (const Seen &s : lb.all()) EXPECT_NE(s.id & 0xffffffff, 0x6002u) << lb.dump();
}

// A text with a link, sent asking for a preview, waits for the page's
// preview and arrives with it (title, description, link, thumbnail); one
// whose preview fails arrives without, its text and link intact.
TEST_F(AttachmentsTest, LinkMessagesLeaveWithTheirPreviewOrWithoutOne) {
  OddServer pages;
  ASSERT_TRUE(pages.start("preview_server.py"));
  a = make(1001, &la);
  b = make(1002, &lb);
  struct Case {
    uint64_t id;
    std::string text, title, subtitle, url;
    bool thumbnail;
  } cases[] = {
      {0x7001, "see " + pages.url("/og?utm_source=x") + " now", "Open Graph title", "A page about things",
       pages.url("/og"), true},
      {0x7002, pages.url("/title-only"), "Just a title", "", pages.url("/title-only"), false},
      {0x7003, "bomb " + pages.url("/bomb"), "", "", "", false},
      {0x7004, "gone " + pages.url("/not-found"), "", "", "", false},
  };
  for (const Case &c : cases) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = c.id;
    p.expiry = UINT32_MAX;
    MessageBundle bundle;
    memset(&bundle, 0, sizeof bundle);
    bundle.message = c.text.c_str();
    bundle.localflags = ATTACH_OPT_PREVIEW;
    bundle.lat = bundle.lon = RICH_NO_COORDINATE;
    ASSERT_EQ(a->send_rich_message(&p, "u1002", &bundle), 0);
  }
  for (const Case &c : cases) {
    Seen got;
    ASSERT_TRUE(lb.wait_for([&](const Seen &s) { return (s.id & 0xffffffff) == c.id; }, &got)) << lb.dump();
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.title, c.title) << c.text;
    EXPECT_EQ(got.subtitle, c.subtitle) << c.text;
    EXPECT_EQ(got.url, c.url) << c.text;
    EXPECT_EQ(got.thumbnail_len > 0, c.thumbnail) << c.text;
    // The sender hears what its message left with.
    ASSERT_TRUE(la.wait_for([&](const Seen &s) { return s.id == c.id && (s.flags & ATTACH_FLAG_UPDATE); }, &got))
        << la.dump();
    EXPECT_EQ(got.title, c.title);
  }
}

TEST(AttachmentNames, AutomaticNames) {
  std::set<std::string> taken = {"/d/photo.jpg", "/d/photo-1.jpg"};
  auto is_taken = [&](const std::string &p) { return taken.count(p) != 0; };
  struct Case { const char *url, *name, *expect; } cases[] = {
    {"https://s/files/1/photo.jpg", "photo.jpg", "/d/photo-2.jpg"},
    {"https://s/files/1/x.PNG?sig=1", "", "/d/x.png"},
    {"https://s/files/1/archive.tar.gz", "../../etc/passwd", "/d/passwd.gz"},
    {"https://s/files/1/noext", "report", "/d/report.bin"},
    {"https://s/files/1/a.toolongext", "a", "/d/a.bin"},
    {"https://s/files/1/a.j%2Fg", ".hidden", "/d/file.bin"},
    {"", nullptr, "/d/file.bin"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(attach_auto_name("/d", c.url, c.name, is_taken), c.expect) << c.url << " " << (c.name ? c.name : "");
  EXPECT_EQ(attach_guess_type("/x/a.JPG"), 1);
  EXPECT_EQ(attach_guess_type("/x/a.mp4"), 2);
  EXPECT_EQ(attach_guess_type("/x/a.ogg"), 3);
  EXPECT_EQ(attach_guess_type("/x/a.pdf"), 4);
}

}  // namespace
