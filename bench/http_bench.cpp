// The HTTP client against nginx on loopback, the figures that compare with
// the same server fetched by curl (../shared/peers/http_bench.sh): one big
// download over http and https, and many small GETs on kept-alive
// connections. The body goes to the callbacks (as curl's goes to
// /dev/null), and in BM_HttpDownloadToFile to a file that is then moved
// into place. HTTP_BENCH_MB sets the big file's size (default 200).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "http/http.h"
#include "support/http_peers.h"

namespace {

struct Server {
  TempDir dir;
  TestPki pki;
  NginxPeer nginx;
  int64_t big_bytes = 0;
  bool ok = false;
  Server() {
    const char *mb = getenv("HTTP_BENCH_MB");
    big_bytes = (int64_t)(mb ? atoi(mb) : 200) * 1000000;
    http_init();
    ok = pki.make(dir.path()) && nginx.start(dir, pki) && http_add_trusted_ca(pki.ca.c_str()) == 0;
    std::string big((size_t)big_bytes, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = (char)i;
    write_file(nginx.www + "/big.bin", big);
    write_file(nginx.www + "/small.bin", std::string(10000, 's'));
  }
  std::string url(bool tls, const char *path) const { return tls ? nginx.tls_url(path) : nginx.url(path); }
};

Server &server() {
  static Server s;  // nginx stops when the program ends
  return s;
}

int count_bytes(HttpRequest *r, int state, int, const char *, int length) {
  if (state == HTTP_STATE_RECEIVING) *(int64_t *)r->userData += length;
  return 0;
}

int64_t get(const std::string &url, const char *path = nullptr) {
  int64_t bytes = 0;
  HttpRequest r = {};
  r.url = (char *)url.c_str();
  r.downloadPath = (char *)path;
  r.onProgress = count_bytes;
  r.userData = &bytes;
  return http_request(&r) == 0 ? (path ? r.bytesDone : bytes) : -1;
}

}  // namespace

static void BM_HttpDownload(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url(state.range(0), "/big.bin");
  for (auto _ : state)
    if (get(url) != s.big_bytes) return state.SkipWithError("download failed");
  state.SetBytesProcessed(state.iterations() * s.big_bytes);
  state.SetLabel(state.range(0) ? "https" : "http");
}
BENCHMARK(BM_HttpDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_HttpDownloadToFile(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url(state.range(0), "/big.bin");
  std::string path = s.dir.file("download.bin");
  for (auto _ : state)
    if (get(url, path.c_str()) != s.big_bytes) return state.SkipWithError("download failed");
  state.SetBytesProcessed(state.iterations() * s.big_bytes);
  state.SetLabel(state.range(0) ? "https" : "http");
}
BENCHMARK(BM_HttpDownloadToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 1,000 GETs of 10 KB one after the other, as the peer's curl does them.
static void BM_HttpKeepAliveGets(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) return state.SkipWithError("nginx did not start");
  std::string url = s.url(state.range(0), "/small.bin");
  get(url);  // the connection exists before the clock runs, as curl's first request pays for it too
  for (auto _ : state)
    for (int i = 0; i < 1000; i++)
      if (get(url) != 10000) return state.SkipWithError("GET failed");
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(state.range(0) ? "https" : "http");
}
BENCHMARK(BM_HttpKeepAliveGets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
