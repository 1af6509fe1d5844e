// Link previews: extracting a page's preview, on a typical page and on the
// worst the extraction admits (its whole markup budget nested), and a
// whole preview fetched from nginx on loopback (page and picture).
#include <benchmark/benchmark.h>

#include <string>

#include "http/opengraph.h"
#include "http/urlinfo.h"
#include "support/http_peers.h"
#include "support/tempdir.h"

// About 130 KB: a head of 60 meta tags and a script, a body of 1500
// paragraphs with links, and a picture half way.
static std::string typical_page() {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>A news article</title>";
  for (int i = 0; i < 60; i++) page += "<meta name=\"k" + std::to_string(i) + "\" content=\"value " + std::to_string(i) + "\">";
  page += "<meta property=\"og:title\" content=\"Headline &amp; more\">"
          "<meta property=\"og:description\" content=\"What happened, in one sentence.\">";
  page += "<script>var x = 1; if (x < 2) { x = 3; }</script></head><body>";
  for (int i = 0; i < 1500; i++) {
    page += "<p class=\"t\">Paragraph " + std::to_string(i) + " with <a href=\"/l/" + std::to_string(i) +
            "\">a link</a> and some words to read.</p>";
    if (i == 750) page += "<img src=\"https://cdn.test/photo.jpg\">";
  }
  return page + "</body></html>";
}

static void BM_PreviewExtractTypicalPage(benchmark::State &state) {
  std::string page = typical_page();
  for (auto _ : state) {
    OgInfo og;
    og_extract(page.data(), page.size(), "https://news.test/a", &og);
    benchmark::DoNotOptimize(og.title.data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)page.size());
}
BENCHMARK(BM_PreviewExtractTypicalPage)->Unit(benchmark::kMillisecond);

static void BM_PreviewExtractDeepestPage(benchmark::State &state) {
  std::string page;
  for (int i = 0; i < (int)OG_MARKUP_MAX; i++) page += "<div>";
  for (auto _ : state) {
    OgInfo og;
    og_extract(page.data(), page.size(), "", &og);
    benchmark::DoNotOptimize(og.title.data());
  }
}
BENCHMARK(BM_PreviewExtractDeepestPage)->Unit(benchmark::kMillisecond);

static void BM_PreviewFetchFromNginx(benchmark::State &state) {
  TempDir dir;
  TestPki pki;
  NginxPeer nginx;
  if (!pki.make(dir.path()) || !nginx.start(dir, pki)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  std::string page = typical_page();
  page.insert(page.find("</head>"), "<meta property=\"og:image\" content=\"/p.png\">");
  write_file(nginx.www + "/page.html", page);
  write_file(nginx.www + "/p.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x04\0\0\0\x03\0", 24) +
                                       std::string(200000, 'p'));
  for (auto _ : state) {
    LinkPreview p;
    if (urlinfo_fetch(nginx.url("/page.html"), UrlInfoOptions(), &p) != URLINFO_OK || p.picture.empty()) {
      state.SkipWithError(p.error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_PreviewFetchFromNginx)->Unit(benchmark::kMillisecond)->UseRealTime();
