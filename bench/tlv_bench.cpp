// Bundle encode and decode: 32 records per bundle, as the engine sends them,
// beside a plain memcpy of the same bytes as the physical limit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "codec/tlv.h"

namespace {

// Builds BUNDLE_MAX_RECORDS records that all point at one shared payload and encodes them once
// into body, so the decode and memcpy benchmarks read exactly the bytes the encode benchmark
// produces.
struct BundleFixture {
  std::vector<uint8_t> payload;
  MessageParams params[BUNDLE_MAX_RECORDS];
  RecordExtras extras[BUNDLE_MAX_RECORDS];
  std::vector<uint8_t> body;

  // body starts at BUNDLE_MAX_BODY + 256 bytes of room and is cut to the encoded length at the end
  // of the constructor; extras hold raw pointers into payload, so the fixture is used where it is
  // built.
  explicit BundleFixture(uint32_t payload_len) : payload(payload_len), body(BUNDLE_MAX_BODY + 256) {
    // A fixed byte pattern, e.g. index 1 gives 38 and index 9 gives 286 truncated to 30, so every
    // run encodes the same bytes.
    for (uint32_t i = 0; i < payload_len; i++) payload[i] = (uint8_t)(i * 31 + 7);
    for (uint32_t i = 0; i < BUNDLE_MAX_RECORDS; i++) {
      MessageParams p{};
      p.id = 0x5A000000u + i;
      p.type = 1;
      p.flags = 0x3;
      p.uid = 1000 + i;
      p.expiry = 2592000;
      p.tid = 0x0123456789ull + i;
      // Each record refers to the id of the one before it; the first refers to 0.
      p.refid = i ? 0x5A000000u + i - 1 : 0;
      p.peerversion = 2010000;
      params[i] = p;
      RecordExtras x{};
      x.payload = payload.data();
      x.payload_len = payload_len;
      extras[i] = x;
    }
    // Encodes into body's own storage, then shrinks body to t.pos, the bytes written.
    body.resize(encode(body.data(), (uint32_t)body.size()));
  }

  uint32_t encode(uint8_t *out, uint32_t cap) const {
    TlvBuffer t;
    tlv_init(&t, out, cap);
    bundle_begin(&t, 0x1234);
    for (uint32_t i = 0; i < BUNDLE_MAX_RECORDS; i++) record_encode(&t, params[i], extras[i]);
    return t.pos;
  }
};

// Bytes per iteration are the encoded body size for all three benchmarks, so their throughputs
// compare directly.
void set_counters(benchmark::State &state, size_t bytes) {
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
  state.counters["records"] = (double)BUNDLE_MAX_RECORDS;
  state.counters["body_bytes"] = (double)bytes;
  // Seconds per record, printed with an SI prefix (n = nanoseconds).
  state.counters["per_record"] =
      benchmark::Counter((double)(state.iterations() * BUNDLE_MAX_RECORDS),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BundleEncode(benchmark::State &state) {
  BundleFixture f((uint32_t)state.range(0));
  std::vector<uint8_t> out(BUNDLE_MAX_BODY + 256);
  for (auto _ : state) {
    // Encodes into a separate buffer so that f.body stays the untouched decode input.
    uint32_t n = f.encode(out.data(), (uint32_t)out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  set_counters(state, f.body.size());
}

void BM_BundleDecode(benchmark::State &state) {
  BundleFixture f((uint32_t)state.range(0));
  for (auto _ : state) {
    TlvBuffer t;
    tlv_init(&t, f.body.data(), (uint32_t)f.body.size());
    MessageParams p;
    RecordExtras x;
    int records = 0;
    // Stops on the first decode error or on the record marked last; fewer than BUNDLE_MAX_RECORDS
    // decoded records marks the run as failed.
    while (record_decode(&t, &p, &x, false) == 0) {
      benchmark::DoNotOptimize(p);
      records++;
      if (x.last) break;
    }
    if (records != BUNDLE_MAX_RECORDS) state.SkipWithError("bundle did not decode");
  }
  set_counters(state, f.body.size());
}

// The same bytes copied with no parsing: the floor the codec benchmarks are measured against.
void BM_BundleMemcpy(benchmark::State &state) {
  BundleFixture f((uint32_t)state.range(0));
  std::vector<uint8_t> out(f.body.size());
  for (auto _ : state) {
    memcpy(out.data(), f.body.data(), f.body.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, f.body.size());
}

// Payloads of a short text and of one that nearly fills the 32,000 bytes.
BENCHMARK(BM_BundleEncode)->Arg(64)->Arg(900);
BENCHMARK(BM_BundleDecode)->Arg(64)->Arg(900);
BENCHMARK(BM_BundleMemcpy)->Arg(64)->Arg(900);

}  // namespace
