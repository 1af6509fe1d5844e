// End-to-end protection costs: protect + unprotect of a 1 KB message
// (key derivation, control header, cipher) beside the raw AEAD seal + open
// of the same bytes through EVP with the key set once (the peers'
// aead_bench loop); and messages/s through the stand-in service with
// protection on and off, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "e2e/protect.h"
#include "support/service_harness.h"
#include "support/tempdir.h"

namespace {

// Two ends with agreed keys, exchanged through e2e_send / e2e_receive.
struct Ends {
  E2eContext a, b;
  E2ePeer b_at_a, a_at_b;
  Ends() {
    strcpy(a.address, "u1");
    strcpy(b.address, "u2");
    strcpy(b_at_a.address, "u2");
    strcpy(a_at_b.address, "u1");
    e2e_start(&a, 1, nullptr, 0);
    e2e_start(&b, 1, nullptr, 0);
    e2e_set_key_lifetime(&a, 0, 1000000, 1000000, 100000, 100000);  // no rotation inside the loop
    e2e_set_key_lifetime(&b, 0, 1000000, 1000000, 100000, 100000);
    std::string hello = "hello";
    pass(&a, &b_at_a, &b, &a_at_b, (const uint8_t *)hello.data(), 5, 1);
  }
  // Sends one message and settles the control replies; true when it arrived
  // decrypted.
  bool pass(E2eContext *fc, E2ePeer *fp, E2eContext *tc, E2ePeer *tp, const uint8_t *data,
            uint32_t len, uint64_t id) {
    E2eRequest r{};
    r.id = id;
    r.expiry = 86400;  // short header
    r.payload = data;
    r.len = len;
    int rc = e2e_send(fc, fp, &r);
    E2eRequest in{};
    in.id = id;
    in.encrypted = rc == 0;
    in.payload = r.payload;
    in.len = r.len;
    in.control.swap(r.control);
    int got = e2e_receive(tc, tp, &in);
    bool forward = false;
    for (int i = 0; i < 6 && in.reply && !in.control.empty(); i++) {
      std::vector<uint8_t> c;
      c.swap(in.control);
      in = E2eRequest{};
      in.control.swap(c);
      e2e_receive(forward ? tc : fc, forward ? tp : fp, &in);
      forward = !forward;
    }
    return rc == 0 && got == 0;
  }
};

void E2eProtectUnprotect1K(benchmark::State &state) {
  Ends e;
  std::vector<uint8_t> msg(1024, 0x5a);
  uint64_t id = 100;
  for (auto _ : state) {
    if (!e.pass(&e.a, &e.b_at_a, &e.b, &e.a_at_b, msg.data(), 1024, id++)) {
      state.SkipWithError("not decrypted");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(E2eProtectUnprotect1K);

// The floor: seal + open of the same 1 KB with AES-256-GCM, key set once.
void E2eRawAead1K(benchmark::State &state) {
  uint8_t key[32] = {1}, nonce[12] = {0}, tag[16];
  std::vector<uint8_t> pt(1024, 0x5a), ct(1024 + 16), back(1024 + 16);
  const EVP_CIPHER *cipher = EVP_aes_256_gcm();
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, cipher, nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, key, nullptr);
  uint32_t counter = 0;
  for (auto _ : state) {
    memcpy(nonce, &++counter, 4);
    int len = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce) &&
              EVP_EncryptUpdate(enc, ct.data(), &len, pt.data(), 1024) &&
              EVP_EncryptFinal_ex(enc, ct.data() + len, &fin) &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) &&
              EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) &&
              EVP_DecryptUpdate(dec, back.data(), &len, ct.data(), 1024) &&
              EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag) &&
              EVP_DecryptFinal_ex(dec, back.data() + len, &fin) > 0;
    if (!ok) {
      state.SkipWithError("EVP failed");
      break;
    }
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(E2eRawAead1K);

// The parts of protect + unprotect that raw AEAD does not have, each alone:
// the per-message key derivation (one SHA-256 and one MD5 over ~140 bytes),
// and re-keying a kept AES-256-GCM context (key schedule and GHASH tables).
// Both happen once per side, so the floor of the pair is the raw AEAD plus
// twice their sum.
void E2eDeriveKeys(benchmark::State &state) {
  Ends e;
  MessageKeys keys;
  uint64_t id = 100;
  for (auto _ : state) {
    if (e2e_derive_keys(&e.a, &e.b_at_a, true, id++, 0x12345678, false, &keys) != 0) {
      state.SkipWithError("derive failed");
      break;
    }
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(E2eDeriveKeys);

void E2eGcmRekey(benchmark::State &state) {
  uint8_t key[32] = {1}, iv[16] = {2};
  EVP_CIPHER *gcm = EVP_CIPHER_fetch(nullptr, "aes-256-gcm", nullptr);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, gcm, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    key[0]++;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, key, iv) != 1) {
      state.SkipWithError("EVP failed");
      break;
    }
  }
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(gcm);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(E2eGcmRekey);

// ---- through the service ----------------------------------------------------

class Counter : public INotify {
 public:
  int on_message(MessageParams *p, const char *, const uint8_t *, uint32_t) override {
    if (p->status == MSG_STATUS_UNREAD && p->channel == 0) {
      std::lock_guard<std::mutex> lock(mu);
      received++;
      cv.notify_all();
    }
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    if (status == STATUS_ONLINE) online = true;
    cv.notify_all();
    return 0;
  }
  template <class F>
  bool wait(F f, int ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), f);
  }
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  bool online = false;
};

void Exchange(benchmark::State &state, bool protect) {
  const int n = 2000;
  for (auto _ : state) {
    state.PauseTiming();
    ServiceHarness svc;
    TempDir dir;
    Counter ca, cb;
    if (!svc.start()) {
      state.SkipWithError("no service");
      return;
    }
    auto make = [&](uint32_t uid, Counter *c) {
      std::unique_ptr<DBApp> e(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), 400000));
      e->register_listener(0, c, 1);
      e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
      e->set_trusted_ca(svc.ca_file().c_str());
      e->set_credentials(svc.mint_token(uid).c_str());
      e->open_database("bench.db");
      if (protect) e->e2e_set_level(1, 0);
      e->start();
      return e;
    };
    auto a = make(1, &ca), b = make(2, &cb);
    ca.wait([&] { return ca.online; }, 10000);
    cb.wait([&] { return cb.online; }, 10000);
    auto send = [&](uint32_t id) {
      char text[100];
      snprintf(text, sizeof text, "message %u", id);
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = id;
      p.expiry = UINT32_MAX;
      return a->message(&p, "u2", (const uint8_t *)text, (uint32_t)strlen(text));
    };
    // The first message opens the key exchange; wait until it is done.
    send(1);
    if (protect &&
        !cb.wait([&] { return a->e2e_is_active("u2") && b->e2e_is_active("u1"); }, 10000)) {
      for (int i = 0; i < 200 && !(a->e2e_is_active("u2") && b->e2e_is_active("u1")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cb.wait([&] { return cb.received >= 1; }, 10000);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 2; i <= n + 1; i++)
      while (send(i) == SEND_FULL) std::this_thread::sleep_for(std::chrono::microseconds(200));
    bool done = cb.wait([&] { return cb.received >= n + 1; }, 120000);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    if (!done) state.SkipWithError("not every message arrived");
    if (protect && !a->e2e_is_active("u2")) state.SkipWithError("protection was not active");
    state.counters["msgs_per_s"] = n / secs;
    a.reset();
    b.reset();
    svc.stop();
    state.ResumeTiming();
  }
}
void E2eExchangeOff(benchmark::State &state) { Exchange(state, false); }
void E2eExchangeOn(benchmark::State &state) { Exchange(state, true); }
BENCHMARK(E2eExchangeOff)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(E2eExchangeOn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
