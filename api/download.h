// The resumable download behind ZalvioDownload (include/zalvio.h documents
// it): the HTTP client's request on the calling thread, its progress and
// its failure reason in the public interface's terms.
#pragma once

#include <cstddef>

#include "include/zalvio.h"

int download_to_file(const char *url, const char *path, ZalvioDownloadProgress progress, void *context,
                     char *error, size_t errorSize);
