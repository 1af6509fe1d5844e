// The library's exported entry points for the engine object.
#include "core/api.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <new>
#include <string>
#include <strings.h>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hosts.h"
#include "core/loginapi.h"
#include "core/tlv.h"
#include "api/paths.h"
#include "util/allocpool.h"
#include "util/crc.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- exported entry points -------------------------------------------------

extern "C" {

// Returns a new CAPI for the data path and queue size. The caller owns it and must stop and join
// the engine before deleting it through the virtual destructor.
ZALVIO_EXPORT IZalvio *query_zalvio_base(const char *path,
                                                                   uint32_t queue_size) {
  return new CAPI(path, queue_size);
}

ZALVIO_EXPORT void *query_sfu(IZalvio *engine) {
  // The group-call view arrives with the group-call module.
  (void)engine;
  // Always returns null, whatever engine is passed.
  return nullptr;
}

// The query entry and the public entry report two separate version constants.
ZALVIO_EXPORT int query_zalvio_interface_version() {
  return INTERFACE_VERSION_QUERY;
}

ZALVIO_EXPORT int ZalvioInterfaceVersion() {
  return INTERFACE_VERSION_PUBLIC;
}

// Logs the web host and then ends the process at once with status 1. `_exit` runs no atexit
// handlers and flushes no stdio buffers.
ZALVIO_EXPORT void zalvio_info() {
  log_write(LOG_ALWAYS, "zalvio C++ API - %s\n", host_get(HOST_WEB));
  _exit(1);
}

}  // extern "C"
