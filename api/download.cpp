// The HTTP client's resumable download, offered to applications (as
// ZalvioDownload) without exposing the request descriptor.
#include <cstdio>
#include <cstring>

#include "api/download.h"
#include "http/http.h"

enum : uint32_t { DOWNLOAD_PROGRESS_MS = 200 };

namespace {
// Per-request state reached through userData: the caller's callback and context, plus the result
// and message set when the request finishes.
struct DownloadCall {
  ZalvioDownloadProgress progress;
  void *context;
  int error;
  char text[256];
};
}  // namespace

static int on_progress(HttpRequest *r, int state, int percent, const char *data, int length) {
  DownloadCall *call = (DownloadCall *)r->userData;
  if (state == HTTP_STATE_FINISHED) {
    // On finish, percent carries the result code and data/length the message; an HTTP status from
    // 300 to 599 is appended, as in the message followed by " (404)".
    call->error = percent;
    if (r->status >= 300 && r->status < 600)
      snprintf(call->text, sizeof call->text, "%.*s (%d)", length, data, r->status);
    else
      snprintf(call->text, sizeof call->text, "%.*s", length, data);
    return 0;
  }
  // Only receiving states reach the callback, and its return value goes back to the HTTP client.
  if (state != HTTP_STATE_RECEIVING || !call->progress) return 0;
  return call->progress(call->context, r->bytesDone, r->bytesTotal);
}

int download_to_file(const char *url, const char *path, ZalvioDownloadProgress progress, void *context,
                     char *error, size_t errorSize) {
  DownloadCall call = {progress, context, 0, ""};
  HttpRequest r = {};
  r.url = (char *)url;
  r.downloadPath = (char *)path;
  r.flags = HTTP_FLAG_RESUME;
  r.progressInterval = DOWNLOAD_PROGRESS_MS;
  r.onProgress = on_progress;
  r.userData = &call;
  int rc = url && *url && path && *path ? http_request(&r) : -1;
  // A failure without a message from the client, which includes a missing URL or path, gets this
  // fixed text.
  if (rc != 0 && !call.text[0]) snprintf(call.text, sizeof call.text, "%s", "no URL or no file name");
  if (error && errorSize) snprintf(error, errorSize, "%s", rc == 0 ? "" : call.text);
  return rc == 0 ? 0 : -1;
}
