// The link preview offered to applications (ZalvioPreviewLink in
// include/zalvio.h) without exposing the preview record of the HTTP layer.
#pragma once

#include "include/zalvio.h"

int link_preview_public(const char *text, ZalvioLinkPreview *preview, const char *imagePath);
