// Link previews fetched from real servers on loopback: nginx serving
// static pages, and the preview server (preview_server.py) for charsets,
// redirects, oversized and endless pages and hostile pictures.
#include "http/urlinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http.h"
#include "http/utf8.h"
#include "support/http_peers.h"
#include "support/tempdir.h"

namespace {

// One preview server serves the whole suite: it starts before the first test and is deleted after
// the last. fetch() turns a path into the server's URL and returns the filled LinkPreview, so the
// outcome is checked in p.result.
class PreviewPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new OddServer;
    ASSERT_TRUE(server_->start("preview_server.py"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static LinkPreview fetch(const std::string &path, UrlInfoOptions o = UrlInfoOptions()) {
    LinkPreview p;
    urlinfo_fetch(server_->url(path), o, &p);
    return p;
  }
  static OddServer *server_;
};
OddServer *PreviewPages::server_ = nullptr;

// True only when utf8_is_valid returns 1.
bool valid(const std::string &s) { return utf8_is_valid(s.data(), (uint32_t)s.size()) == 1; }

}  // namespace

TEST_F(PreviewPages, OpenGraphPageWithItsPicture) {
  LinkPreview p = fetch("/og");
  ASSERT_EQ(p.result, URLINFO_OK) << p.error;
  EXPECT_EQ(p.http_status, 200);
  EXPECT_EQ(p.title, "Open Graph title");
  EXPECT_EQ(p.description, "A page about things");
  // The picture URL comes back as the server's absolute address of /pic.png.
  EXPECT_EQ(p.image_url, server_->url("/pic.png"));
  EXPECT_EQ(p.flags, LINK_PREVIEW_PAGE | LINK_PREVIEW_MEDIA);  // og:type video.other
  EXPECT_EQ(p.picture_mime.minor, MIME_MINOR_PNG);
  // The size is read from the fetched picture itself: 4 by 3.
  EXPECT_EQ(p.picture_width, 4u);
  EXPECT_EQ(p.picture_height, 3u);
  // The picture bytes are kept, and they begin with the PNG signature.
  EXPECT_EQ(p.picture.compare(0, 4, "\x89PNG"), 0);
}

// Titles arrive as UTF-8 whatever the page used. References are decoded, a Latin-1 page is read
// through either a header or a meta charset, and redirects are followed. An oversized page and one
// that never ends still give OK.
TEST_F(PreviewPages, TextsAsThePageMeantThem) {
  struct Case {
    const char *path;
    const char *title;
  } cases[] = {
      {"/og-reversed", "Reversed"},
      {"/entities", "Caf\xc3\xa9 & Bar Club &bogus; \xc2\xa9"},
      {"/title-only", "Just a title"},
      {"/plus", "Disney+ Hotstar 100%25"},
      {"/latin1-header", "Caf\xc3\xa9 cr\xc3\xa8me \xe2\x82\xac"},  // read as its Windows superset
      {"/latin1-meta", "\xe2\x82\xac price \xe2\x80\x9cquoted\xe2\x80\x9d"},
      {"/redirect-relative", "Open Graph title"},
      {"/redirect-absolute", "Reversed"},
      {"/big-page", "Big page"},
      {"/endless", "Endless"},
  };
  for (const Case &c : cases) {
    LinkPreview p = fetch(c.path);
    EXPECT_EQ(p.result, URLINFO_OK) << c.path << ": " << p.error;
    EXPECT_EQ(p.title, c.title) << c.path;
  }
  // After a redirect, final_url holds the address the page was read from, not the one asked for.
  EXPECT_EQ(fetch("/redirect-absolute").final_url, server_->url("/og-reversed"));
  EXPECT_EQ(fetch("/og#section").title, "Open Graph title");  // the fragment is not sent
}

// Whatever invalid bytes the page holds, the title that leaves the fetch is valid UTF-8 and keeps
// its good start.
TEST_F(PreviewPages, InvalidUtf8NeverLeaves) {
  LinkPreview p = fetch("/bad-utf8");
  ASSERT_EQ(p.result, URLINFO_OK) << p.error;
  EXPECT_TRUE(valid(p.title)) << p.title;
  EXPECT_EQ(p.title.compare(0, 5, "good "), 0) << p.title;
}

// Each failure gives its own result code and a non-empty error text; for the 404 page the status
// is also kept in http_status.
TEST_F(PreviewPages, FailuresEndThePreviewWithTheirError) {
  struct Case {
    const char *path;
    int result;
    uint32_t total_timeout_ms;  // 0: the default
  } cases[] = {
      {"/not-found", URLINFO_ERR_STATUS, 0},
      {"/document.pdf", URLINFO_ERR_NOT_PAGE, 0},
      {"/loop", URLINFO_ERR_FETCH, 0},
      {"/big-head", URLINFO_ERR_TOO_LARGE, 0},
      {"/endless-head", URLINFO_ERR_TOO_LARGE, 0},
      {"/drip", URLINFO_ERR_FETCH, 1500},  // a byte now and then, forever: the total timeout ends it
      {"/bomb", URLINFO_ERR_PICTURE, 0},
  };
  for (const Case &c : cases) {
    UrlInfoOptions o;
    // Only /drip sets a value here, 1500 ms; every other row keeps the default.
    if (c.total_timeout_ms) o.total_timeout_ms = c.total_timeout_ms;
    LinkPreview p = fetch(c.path, o);
    EXPECT_EQ(p.result, c.result) << c.path << ": " << p.error;
    EXPECT_FALSE(p.error.empty()) << c.path;
  }
  EXPECT_EQ(fetch("/not-found").http_status, 404);
  // A redirect loop stops with an error that names the status of the last redirect.
  EXPECT_EQ(fetch("/loop").error, "too many redirects (302)");
}

// Trouble with the picture alone leaves the result OK: the picture is empty and the reason is in
// picture_error.
TEST_F(PreviewPages, PictureProblemsLeaveThePreviewWithoutPicture) {
  for (const char *path : {"/big-picture", "/missing-picture"}) {
    LinkPreview p = fetch(path);
    EXPECT_EQ(p.result, URLINFO_OK) << path << ": " << p.error;
    EXPECT_TRUE(p.picture.empty()) << path;
    EXPECT_FALSE(p.picture_error.empty()) << path;
  }
  UrlInfoOptions no_picture;
  // A byte cap below URLINFO_PICTURE_MIN keeps no picture even for /og, whose picture loads with
  // the default options.
  no_picture.max_picture_size = URLINFO_PICTURE_MIN - 1;
  EXPECT_TRUE(fetch("/og", no_picture).picture.empty());
}

TEST_F(PreviewPages, RequestsCarryNoCredentialsAndNeverTheStorageForm) {
  LinkPreview p = fetch("/headers");
  ASSERT_EQ(p.result, URLINFO_OK) << p.error;
  // The /headers page returns the request it received as its description, beginning with the
  // request line.
  EXPECT_EQ(p.description.compare(0, 14, "GET /headers H"), 0) << p.description;
  // Each name lacks its first letter, so either capitalisation matches.
  for (const char *h : {"uthorization", "ookie", "Origin"})
    EXPECT_EQ(p.description.find(h), std::string::npos) << p.description;
  // Paths to /api/api.php are refused as bad URLs with or without a query, and so is an ftp
  // address; urlinfo_fetch also returns that result.
  for (const char *path : {"/api/api.php", "/api/api.php?auth=x"})
    EXPECT_EQ(fetch(path).result, URLINFO_ERR_URL) << path;
  LinkPreview ftp;
  EXPECT_EQ(urlinfo_fetch("ftp://127.0.0.1/x", UrlInfoOptions(), &ftp), URLINFO_ERR_URL);
}

TEST_F(PreviewPages, TheCacheFetchesALinkOnce) {
  // Room for two previews.
  LinkPreviewCache cache(2);
  // The link is found inside free text; the last argument is the age a cached preview may have and
  // still be reused.
  auto first = urlinfo_preview_for_text("look at " + server_->url("/og?utm_source=chat") + " now", UrlInfoOptions(),
                                        &cache, 0);
  ASSERT_TRUE(first);
  // utm_source is stripped, so the key is the bare /og address.
  EXPECT_EQ(first->url, server_->url("/og"));  // the tracking parameter is not part of the key
  // Within a reuse age of 3600, the cached object itself comes back.
  auto again = urlinfo_preview_for_text(server_->url("/og"), UrlInfoOptions(), &cache, 3600);
  EXPECT_EQ(again.get(), first.get());
  // A time 11 after the fetch is past a reuse age of 10, so find returns nothing.
  EXPECT_FALSE(cache.find(first->url, 10, first->fetched_at + 11));  // too old for this reuse age
  auto failed = urlinfo_preview_for_text(server_->url("/not-found"), UrlInfoOptions(), &cache, 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, URLINFO_ERR_STATUS);
  // A failed preview is returned but not stored, so the size stays 1.
  EXPECT_EQ(cache.size(), 1u);  // failures are not kept
  urlinfo_preview_for_text(server_->url("/plus"), UrlInfoOptions(), &cache, 0);
  urlinfo_preview_for_text(server_->url("/title-only"), UrlInfoOptions(), &cache, 0);
  EXPECT_EQ(cache.size(), 2u);
  // Two more entries fill the capacity of 2 and push out /og, the oldest.
  EXPECT_FALSE(cache.find(first->url, 0, first->fetched_at));  // the oldest went
  // Text without a link gives no preview.
  EXPECT_FALSE(urlinfo_preview_for_text("no link", UrlInfoOptions(), &cache, 0));
}

// nginx serves a static page and its picture over plain HTTP and over TLS, using a certificate
// from a test CA. Both must give the same title and picture size.
TEST(PreviewNginx, StaticPageAndPictureOverPlainAndTls) {
  TempDir dir;
  TestPki pki;
  ASSERT_TRUE(pki.make(dir.path()));
  NginxPeer nginx;
  ASSERT_TRUE(nginx.start(dir, pki));
  // Trusting the test CA lets the TLS fetch verify nginx's certificate; 0 means the CA was added.
  ASSERT_EQ(http_add_trusted_ca(pki.ca.c_str()), 0);
  write_file(nginx.www + "/page.html",
             "<html><head><meta content=\"Static &amp; served\" property=\"og:title\">"
             "<meta property=\"og:image\" content=\"pic.png\"></head><body></body></html>");
  // 24 bytes: the PNG signature, the IHDR length and type, then width 16 and height 8 as
  // big-endian numbers. The length is passed because the bytes contain zeros. The page's relative
  // "pic.png" resolves next to the page.
  write_file(nginx.www + "/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x08", 24));
  for (const std::string &url : {nginx.url("/page.html"), nginx.tls_url("/page.html")}) {
    LinkPreview p;
    ASSERT_EQ(urlinfo_fetch(url, UrlInfoOptions(), &p), URLINFO_OK) << url << ": " << p.error;
    EXPECT_EQ(p.title, "Static & served");
    EXPECT_EQ(p.picture_width, 16u) << url;
    EXPECT_EQ(p.picture_height, 8u) << url;
  }
}
