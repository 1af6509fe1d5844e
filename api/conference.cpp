// The public conference entry points (zalvio_call.h) over the engine of the
// process's facade, and the forwarding of the group-call reports to the
// application's ZalvioConferenceListener.
#include <atomic>

#include "api/zalvio.h"
#include "calls/groupcall.h"
#include "include/zalvio_call.h"

// Read by the notification callbacks on whatever thread delivers them; the release store in
// ZalvioConferenceSetListener pairs with the acquire load in conf_listener.
static std::atomic<ZalvioConferenceListener *> g_conf_listener{nullptr};

static ZalvioConferenceListener *conf_listener() { return g_conf_listener.load(std::memory_order_acquire); }

int CZalvioNotify::on_participant(uint32_t uid, uint32_t stream, const char *address, const char *,
                                  uint32_t flags, uint32_t media) {
  ZalvioConferenceListener *l = conf_listener();
  // The publisher flag is folded to 0 or 1, while media is only masked to its SFU_MEDIA_ON bits.
  if (l) l->onParticipant(uid, stream, address, (flags & SFU_FLAG_PUBLISHER) ? 1 : 0, media & SFU_MEDIA_ON);
  return 0;
}

int CZalvioNotify::on_conf(uint32_t subject, uint32_t detail, uint16_t event, uint32_t, uint32_t, uint32_t,
                           uint32_t, uint32_t, const char *text_a, const char *, uint32_t f) {
  ZalvioConferenceListener *l = conf_listener();
  if (!l) return 0;
  // Announcements go to onConferenceAnnounced with f; other events below SFU_APP_FIRST, except
  // SFU_MESSAGE, go to onStreamEvent; every other event, including those from SFU_APP_FIRST up, is
  // dropped.
  if (event == CONF_EVENT_ANNOUNCE) l->onConferenceAnnounced(subject, f);
  else if (event < SFU_APP_FIRST && event != SFU_MESSAGE) l->onStreamEvent(subject, detail, event, text_a);
  return 0;
}

// Reached from CZalvioNotify::on_call when a call status carries CONF_STREAM_FLAG, so an ended
// conference stream goes to the conference listener and not the call listener.
void conference_stream_ended(uint32_t uid, uint32_t stream) {
  ZalvioConferenceListener *l = conf_listener();
  if (l) l->onStreamEnded(uid, stream);
}

extern "C" {

ZALVIO_CALL_PUBLIC int ZalvioConferenceSetListener(ZalvioConferenceListener *listener) {
  if (!get_api()) return -1;
  g_conf_listener.store(listener, std::memory_order_release);
  return 0;
}

ZALVIO_CALL_PUBLIC int ZalvioConferenceJoin(uint32_t group) {
  IZalvio *e = get_api();
  // A group of 0 is rejected before the engine is asked.
  return e && group && e->conf_init(group) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioConferencePublish(uint32_t stream, uint32_t media) {
  IZalvio *e = get_api();
  // Two steps: the local stream is set with SFU_MEDIA_BASE added, then uid 0 subscribes with only
  // the SFU_MEDIA_ON bits; if the first fails the second is not tried.
  if (!e || e->conf_set_local(stream, media | SFU_MEDIA_BASE) != 0) return -1;
  return e->conf_subscribe(0, stream, media & SFU_MEDIA_ON, 0, 0) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioConferenceSubscribe(uint32_t uid, uint32_t stream, uint32_t media) {
  IZalvio *e = get_api();
  return e && uid && e->conf_subscribe(uid, stream, media & SFU_MEDIA_ON, 0, 0) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioConferenceUnsubscribe(uint32_t uid, uint32_t stream) {
  IZalvio *e = get_api();
  return e && uid && e->conf_unsubscribe(uid, stream) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioConferenceDescribe(uint32_t uid, uint32_t stream, int type, const char *sdp) {
  IZalvio *e = get_api();
  // Only types 1 and 2 are accepted, and the SDP text must be non-empty.
  if (!e || !sdp || !*sdp || (type != 1 && type != 2)) return -1;
  return e->conf_send_sdp(uid, stream, 0, type, sdp, nullptr, 0) == 0 ? 0 : -1;
}

ZALVIO_CALL_PUBLIC int ZalvioConferenceLeave() {
  IZalvio *e = get_api();
  return e && e->conf_leave(0) == 0 ? 0 : -1;
}

}  // extern "C"
