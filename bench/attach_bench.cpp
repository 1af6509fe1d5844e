// Attachments: a photo's thumbnail, and a 100 MB file through the storage
// endpoint, each next to the peer it is measured against in the same run.
//
// BM_Thumbnail: a 4000x3000 JPEG (made by ImageMagick as
// ../shared/peers/thumb_bench.sh makes its own) to a 256-pixel JPEG at
// quality 80: read, decode at reduced size, scale, encode, write.
// BM_ThumbnailVips runs vipsthumbnail -s 256 on the same file (a whole
// process, as thumb_bench.sh times it).
//
// BM_Upload / BM_Download: a file of ATTACH_BENCH_MB (default 100) MB
// through zalvio-storage over HTTPS, with the file transfer of the library;
// BM_CurlUpload / BM_CurlDownload: curl against the same endpoint, the same
// form and file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <string>

#include "http/filetransfer.h"
#include "image/images.h"
#include "support/service_harness.h"
#include "support/storage_harness.h"
#include "support/tempdir.h"
#include "util/paths.h"

namespace {

// Appends a redirect so the command prints nothing, and returns true only when the shell reports
// exit status 0; a missing command also gives false.
bool run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Holds the 4000x3000 source image in a temporary directory; ok stays false when convert fails,
// and both thumbnail benchmarks then skip. The fixed seed makes the same plasma image on every
// run.
struct Photo {
  TempDir dir;
  std::string src, out;
  bool ok = false;
  Photo() {
    src = dir.file("src.jpg");
    out = dir.file("thumb.jpg");
    ok = run("convert -seed 7 -size 4000x3000 plasma:fractal -quality 90 " + src);
  }
};

// The function-local static builds the photo on first use, so convert runs once per process and
// both thumbnail benchmarks read the same file.
Photo &photo() {
  static Photo p;
  return p;
}

// Turns the asynchronous transfer_done callback into a blocking wait; callers treat any result
// other than 100 as failure.
class Waiter : public FileTransferHost {
 public:
  // Stores the result and URL under the lock before notifying; a null URL becomes empty, which the
  // download benchmarks read as nothing uploaded.
  void transfer_done(uint64_t, int percent, const char *url, const char *, const char *) override {
    std::lock_guard<std::mutex> g(mu);
    result = percent;
    last_url = url ? url : "";
    done = true;
    cv.notify_all();
  }
  void transfer_progress(uint64_t, uint32_t, int, const char *) override {}
  // Waits at most 600 seconds, then clears done so that the next transfer has to signal again.
  int wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::seconds(600), [&] { return done; });
    done = false;
    return result;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
  std::string last_url;
};

// One service, storage endpoint and test file, shared by all four transfer benchmarks and built on
// first use.
struct Storage {
  ServiceHarness svc;
  StorageHarness storage;
  TempDir dir;
  std::string token, file, url;
  int64_t bytes = 0;
  bool ok = false;
  Storage() {
    const char *mb = getenv("ATTACH_BENCH_MB");
    // Sizes are decimal: ATTACH_BENCH_MB=100 gives 100 * 1000000 = 100000000 bytes.
    bytes = int64_t(mb ? atoi(mb) : 100) * 1000000;
    http_init();
    // ok is true only when the service, the storage endpoint and the trusted CA all succeed.
    ok = svc.start() && storage.start(svc.dir()) && http_add_trusted_ca(svc.ca_file().c_str()) == 0;
    token = svc.mint_token(1001);
    file = dir.file("big.bin");
    std::string data(size_t(bytes), '\0');
    uint32_t x = 12345;
    // Fills the file 4 bytes at a time from a linear congruential sequence that starts at 12345,
    // so the content is the same on every run; the last chunk may be shorter, e.g. a 10-byte file
    // copies only 2 bytes at i=8.
    for (size_t i = 0; i < data.size(); i += 4) {
      x = x * 1103515245u + 12345u;
      memcpy(&data[i], &x, std::min<size_t>(4, data.size() - i));
    }
    ok = ok && file_write(file.c_str(), data.data(), data.size(), 0644) == 0;
  }
  FileTransferConfig config() {
    FileTransferConfig c;
    c.storage_url = storage.upload_url();
    c.token = token;
    // Uid 1001 matches the uid the token was minted for.
    c.uid = 1001;
    c.sender = "u1001";
    c.temp_dir = dir.path();
    return c;
  }
  // The -f flag makes curl exit non-zero on an HTTP error, so run reports failure; --cacert trusts
  // the harness CA.
  std::string curl() const { return "curl -sS -f --cacert " + svc.ca_file(); }
};

Storage &storage() {
  static Storage s;
  return s;
}

}  // namespace

static void BM_Thumbnail(benchmark::State &state) {
  Photo &p = photo();
  if (!p.ok) return state.SkipWithError("ImageMagick's convert is missing");
  ImageEncodeOptions o = {};
  o.maxDimension = 256;
  o.quality = 80;
  // Each iteration reads and encodes the file again, writes the result, and frees the encoded
  // buffer with free.
  for (auto _ : state) {
    EncodedImage e = {0, nullptr};
    if (image_encode_file(p.src.c_str(), &o, &e) != 0) return state.SkipWithError("encode failed");
    file_write(p.out.c_str(), e.data, e.length, 0644);
    free(e.data);
  }
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ThumbnailVips(benchmark::State &state) {
  Photo &p = photo();
  if (!p.ok) return state.SkipWithError("ImageMagick's convert is missing");
  for (auto _ : state)
    if (!run("vipsthumbnail " + p.src + " -s 256 -o " + p.dir.file("vips.jpg")))
      return state.SkipWithError("vipsthumbnail failed");
}
BENCHMARK(BM_ThumbnailVips)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Upload(benchmark::State &state) {
  Storage &s = storage();
  if (!s.ok) return state.SkipWithError("the storage endpoint did not start");
  Waiter w;
  FileTransfers ft(&w);
  ft.configure(s.config());
  uint64_t id = 1;
  for (auto _ : state) {
    // Each iteration uses a fresh transfer id.
    ft.create(id, 0, FT_OP_UPLOAD, s.file.c_str(), nullptr, "big.bin", uint32_t(s.bytes), 0, FT_LOCAL_NO_PROGRESS);
    ft.start(id, 0, nullptr, nullptr);
    if (w.wait() != 100) return state.SkipWithError("upload failed");
    // The last upload's URL is the file the download benchmarks fetch; without a successful upload
    // earlier in the same process, they skip.
    s.url = w.last_url;
    id++;
  }
  // Reports throughput as iterations times file size.
  state.SetBytesProcessed(state.iterations() * s.bytes);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_CurlUpload(benchmark::State &state) {
  Storage &s = storage();
  if (!s.ok) return state.SkipWithError("the storage endpoint did not start");
  std::string cmd = s.curl() + " -F op=upload -F auth=" + s.token + " -F photo=@" + s.file + " " +
                    s.storage.upload_url() + " -o /dev/null";
  for (auto _ : state)
    if (!run(cmd)) return state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * s.bytes);
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_Download(benchmark::State &state) {
  Storage &s = storage();
  if (!s.ok || s.url.empty()) return state.SkipWithError("nothing uploaded");
  Waiter w;
  FileTransfers ft(&w);
  ft.configure(s.config());
  uint64_t id = 1000;
  std::string dst = s.dir.file("down.bin");
  for (auto _ : state) {
    // Removes the previous iteration's file so that each download writes a new one.
    unlink(dst.c_str());
    ft.create(id, 0, FT_OP_DOWNLOAD, dst.c_str(), s.url.c_str(), "", uint32_t(s.bytes), FT_FILEFLAG_FORM,
              FT_LOCAL_NO_PROGRESS);
    ft.start(id, 0, nullptr, nullptr);
    if (w.wait() != 100) return state.SkipWithError("download failed");
    id++;
  }
  state.SetBytesProcessed(state.iterations() * s.bytes);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_CurlDownload(benchmark::State &state) {
  Storage &s = storage();
  if (!s.ok || s.url.empty()) return state.SkipWithError("nothing uploaded");
  // Posts op and auth as form fields, like the library's form download, and writes to a separate
  // file.
  std::string cmd = s.curl() + " -d op=download -d auth=" + s.token + " " + s.url + " -o " +
                    s.dir.file("curl.bin");
  for (auto _ : state)
    if (!run(cmd)) return state.SkipWithError("curl failed");
  state.SetBytesProcessed(state.iterations() * s.bytes);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
