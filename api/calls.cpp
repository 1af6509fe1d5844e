// The public call entry points (zalvio_call.h) over the engine of the
// process's facade, and the forwarding of call statuses to the
// application's ZalvioCallListener.
#include <atomic>

#include "api/zalvio.h"
#include "calls/groupcall.h"
#include "include/zalvio_call.h"

static std::atomic<ZalvioCallListener *> g_call_listener{nullptr};

enum : uint64_t { PROXY_OPERATION = 0x40000000 };

// The facade's notification sink hands call statuses on; the media
// operations of the built-in proxy are not statuses and stay out.
int CZalvioNotify::on_call(uint32_t uid, uint32_t callid, uint32_t status, const char *text, uint32_t,
                           uint64_t flags, uint64_t, uint64_t, uint32_t) {
  if (flags & PROXY_OPERATION) return 0;
  if (flags & CONF_STREAM_FLAG) {
    conference_stream_ended(uid, callid);
    return 0;
  }
  ZalvioCallListener *l = g_call_listener.load(std::memory_order_acquire);
  if (l) l->onCallStatus(callid, status, text);
  return 0;
}

extern "C" {

ZALVIO_CALL_PUBLIC int ZalvioCallSetFactory(int video, ZalvioCall *(*factory)()) {
  IZalvio *e = get_api();
  return e ? e->set_call_factory(video, factory) : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioCallSetListener(ZalvioCallListener *listener) {
  if (!get_api()) return -1;
  g_call_listener.store(listener, std::memory_order_release);
  return 0;
}

ZALVIO_CALL_PUBLIC int ZalvioCallStart(const char *peer, int video) {
  IZalvio *e = get_api();
  if (!e || !peer || !*peer) return -1;
  return e->call_start(peer, video) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioCallAnswer(int video) {
  IZalvio *e = get_api();
  if (!e) return -1;
  e->call_prepare(0);  // the engine exists before the answer (a no-op when it does)
  return e->call_answer(video) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioCallHangup() {
  IZalvio *e = get_api();
  return e && e->call_hangup(0, -1) == 0 ? 0 : -1;
}

}  // extern "C"
