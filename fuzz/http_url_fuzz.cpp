// URL checking on arbitrary text. An accepted URL must come out as text the
// transfer library can take without surprise (http or https, no control
// bytes, no blanks, a path starting with "/") and must read back the same;
// redirect targets resolved against it must not crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  HttpUrl url;
  if (http_url_parse(text.c_str(), &url) != 0) return 0;
  if (url.scheme != "http" && url.scheme != "https") abort();
  if (url.host.empty() || url.host.size() > HTTP_URL_HOST_MAX || url.path.empty() || url.path[0] != '/') abort();
  if (url.user.size() > HTTP_URL_USER_MAX || url.password.size() > HTTP_URL_PASSWORD_MAX) abort();
  std::string clean = http_url_text(url);
  for (unsigned char c : clean)
    if (c <= 0x20 || c == 0x7f) abort();
  HttpUrl again;
  if (http_url_parse(clean.c_str(), &again) != 0) abort();
  if (again.host != url.host || again.port != url.port || again.path != url.path || again.tls != url.tls) abort();
  if (again.has_credentials()) abort();
  http_url_resolve(url, text.c_str());
  return 0;
}
