// Every symbol the shared library exports, in one place and with one mark
// (ZALVIO_PUBLIC); cmake/exports.map lists the same names. The engine
// entry points (query_*) hand out the layers' engines; the public ones
// (Zalvio*) the facade of include/zalvio.h.
#include <unistd.h>

#include "api/download.h"
#include "api/linkpreview.h"
#include "api/message.h"
#include "api/zalvio.h"
#include "app/app.h"
#include "core/api.h"
#include "core/hosts.h"
#include "include/zalvio.h"
#include "http/http.h"
#include "http/utf8.h"
#include "util/logs.h"

extern "C" {

// ---- engine entry points ------------------------------------------------------

ZALVIO_PUBLIC IZalvio *query_zalvio(const char *path, uint32_t queue_size) {
  return new DBApp(path, queue_size);
}

ZALVIO_PUBLIC IZalvio *query_zalvio_base(const char *path, uint32_t queue_size) {
  return new CAPI(path, queue_size);
}

// The group-call view of an application-layer engine (the core alone has
// no conferences): null for any other engine.
ZALVIO_PUBLIC void *query_sfu(IZalvio *engine) {
  DBApp *app = dynamic_cast<DBApp *>(engine);
  if (!app) return nullptr;
  return static_cast<IZalvioSfu *>(new GroupCallView(&app->conf));
}

ZALVIO_PUBLIC int query_zalvio_interface_version() { return INTERFACE_VERSION_QUERY; }

ZALVIO_PUBLIC int ZalvioInterfaceVersion() { return INTERFACE_VERSION_PUBLIC; }

ZALVIO_PUBLIC void zalvio_info() {
  log_write(LOG_ALWAYS, "zalvio C++ API - %s\n", host_get(HOST_WEB));
  _exit(1);
}

// ---- the public facade --------------------------------------------------------

ZALVIO_PUBLIC Zalvio *ZalvioInstance(int bufferSize) {
  return zalvio_instance(bufferSize, PLATFORM_CPP, nullptr);
}

ZALVIO_PUBLIC Zalvio *ZalvioPythonInstance(int bufferSize, const char *wrapperVersion) {
  return zalvio_instance(bufferSize, PLATFORM_PYTHON, wrapperVersion);
}

ZALVIO_PUBLIC ZalvioMessage *ZalvioMessageInstance(const char *peer, uint32_t groupid) {
  return new ZalvioMessageImpl(peer, groupid);
}

ZALVIO_PUBLIC int ZalvioIsUTF8(const char *text, uint32_t len) { return utf8_is_valid(text, len); }

ZALVIO_PUBLIC int ZalvioDownload(const char *url, const char *path, ZalvioDownloadProgress progress,
                                 void *context, char *error, size_t errorSize) {
  return download_to_file(url, path, progress, context, error, errorSize);
}

ZALVIO_PUBLIC int ZalvioPreviewLink(const char *text, ZalvioLinkPreview *preview, const char *imagePath) {
  return link_preview_public(text, preview, imagePath);
}

}  // extern "C"

// The HTTP job queue and the shared connections are made when the library
// loads, beside the engine's own load-time set-up.
__attribute__((constructor)) static void http_load() { http_init(); }
