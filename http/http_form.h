// Multipart form bodies for uploads.
//
// An upload sends the request's form text ("a=1&b=2", split at "&", each
// piece a name and a value as given) as form fields, then, when the upload
// starts past the file's beginning, a field carrying that offset, then the
// file itself from the offset on. The transfer library writes the parts and
// the boundary; the file is read straight from the caller's descriptor
// while the body goes out.
#pragma once

#include <string>

struct HttpRequest;
typedef void CURL;
struct curl_mime;

// Builds the form for `r` (uploadFd open, uploadSize set). Returns null and
// sets *error to "bad post data" when a piece of the form text has no "=",
// or to another reason.
curl_mime *http_form_build(CURL *easy, HttpRequest *r, std::string *error);
