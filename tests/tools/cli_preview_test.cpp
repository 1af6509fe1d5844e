// zalvio-cli preview against pages served by nginx on loopback: what a
// message with the link would show, the picture saved, and the failures.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/http_peers.h"
#include "support/tempdir.h"

namespace {

// Result of one zalvio-cli run: its exit code, and standard error merged into `text` by the
// command's 2>&1.
struct Output {
  int code;
  std::string text;  // standard output and error
};

// Runs the client through the shell with HOME pointed at `home`, then reads the pipe to its end
// before pclose collects the status.
Output run_cli(const TempDir &home, const std::string &args) {
  std::string command = "HOME='" + home.path() + "' " ZALVIO_BUILD_DIR "/zalvio-cli " + args + " 2>&1";
  // The code stays -1 when popen fails, so the caller sees -1 with empty text.
  Output o{-1, ""};
  FILE *p = popen(command.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  int st = pclose(p);
  // A process that did not exit normally, for example one killed by a signal, also reports -1.
  o.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

}  // namespace

TEST(CliPreview, ShowsThePreviewOfTheFirstLinkAndSavesItsPicture) {
  TempDir dir, home;
  TestPki pki;
  ASSERT_TRUE(pki.make(dir.path()));
  NginxPeer nginx;
  ASSERT_TRUE(nginx.start(dir, pki));
  // The explicit length 24 keeps the embedded zero bytes: the PNG signature and an IHDR header
  // giving width 32 and height 16. With 100 filler bytes that makes the 124 bytes checked below.
  std::string picture = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x20\0\0\0\x10", 24) + std::string(100, 'p');
  write_file(nginx.www + "/pic.png", picture);
  write_file(nginx.www + "/page.html",
             "<html><head><title>Fallback</title>"
             "<meta property=\"og:description\" content=\"Caf&eacute; menu\">"
             "<meta property=\"og:site_name\" content=\"Corner\">"
             "<meta property=\"og:image\" content=\"/pic.png\"></head><body>hi</body></html>");
  std::string saved = home.file("picture.png");
  // The link sits inside other words and carries a utm_source query. The expected "link:" line has
  // no query.
  Output ok = run_cli(home, "--ca " + pki.ca + " preview 'look at " + nginx.tls_url("/page.html?utm_source=x") +
                                " please' -o " + saved);
  ASSERT_EQ(ok.code, 0) << ok.text;
  EXPECT_NE(ok.text.find("link: " + nginx.tls_url("/page.html") + "\n"), std::string::npos) << ok.text;
  // With no og:title present, the title comes from <title>.
  EXPECT_NE(ok.text.find("title: Fallback\n"), std::string::npos) << ok.text;
  // The &eacute; entity must arrive decoded as UTF-8 é.
  EXPECT_NE(ok.text.find("description: Caf\xc3\xa9 menu\n"), std::string::npos) << ok.text;
  EXPECT_NE(ok.text.find("site: Corner\n"), std::string::npos) << ok.text;
  EXPECT_NE(ok.text.find("(32x16, 124 bytes, saved as"), std::string::npos) << ok.text;
  EXPECT_EQ(read_file(saved), picture);

  struct Case {
    std::string args;
    const char *says;
  } failures[] = {
      {"preview 'no link here'", "no http or https link"},
      {"preview " + nginx.url("/missing.html"), "page answered 404"},
      {"preview " + nginx.url("/pic.png"), "not a page: image/png"},
  };
  // Every failure case runs without --ca and must exit with 1 and print its sentence.
  for (const Case &c : failures) {
    Output o = run_cli(home, c.args);
    EXPECT_EQ(o.code, 1) << c.args;
    EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
  }
}
