// Link previews in the message flow: the step between a message with a
// link being stored held in the outbox and its leaving with the preview.
//
// The message flow stores the message held (the outbox does not send it)
// and calls preview_send_held. The preview is fetched on its own thread
// (or taken from the cache of recent previews); when it ends, the engine's
// send_updated_message merges the preview's fields into the held message,
// clears the hold and sends it. A preview that fails (page refused, too
// large, a redirect loop, a body that never ends, a picture that is a
// decompression bomb) still ends in send_updated_message, with no fields:
// the message leaves without a preview rather than staying held.
//
// The engine must outlive the fetch (the facade's engine lives as long as
// the process).
#pragma once

#include <cstdint>
#include <string>

#include "http/urlinfo.h"

class IZalvio;

// The rich fields a preview gives a message.
struct PreviewFields {
  std::string title;      // at most 256 bytes
  std::string subtitle;   // the description, at most 512 bytes
  std::string link;       // the canonical link, as the file URL
  std::string thumbnail;  // the picture's thumbnail; empty until a thumbnailer is set
  uint32_t flags = 0;     // LINK_PREVIEW_*
};

// The fields of a successful preview (all empty for a failed one).
void preview_fields(const LinkPreview &p, PreviewFields *f);

// The process's cache of recent previews, shared by every caller here.
LinkPreviewCache *preview_cache();

// Starts the preview of `url` for the held outbox message `id`; see above.
// A preview younger than `reuse_age` seconds (0: any age) is reused. 0, or
// -1 when no thread could start (the caller then sends the message as it
// is).
int preview_send_held(IZalvio *engine, uint64_t id, const std::string &url, const UrlInfoOptions &options,
                      uint64_t reuse_age);
