// Standard serving of an in-memory file over HTTP: content type from the
// name's extension or sniffed from the first bytes, byte ranges (one range
// as 206 with Content-Range, several as multipart/byteranges, 416 when none
// can be satisfied). There is no modification time and no validator, so no
// Last-Modified or ETag is sent and conditional requests get the full reply
// (an If-Range cannot match, so it turns a range request into a full one).
// HEAD is answered like GET; the HTTP layer drops the body.
#pragma once
#include <string>
#include <string_view>

#include "api/http.h"

namespace pelnik::api {

// The MIME type for a file name's extension (ASCII case-insensitive), or ""
// when the extension is not known.
std::string TypeByExtension(std::string_view name);

// The MIME type that the content's first (up to) 512 bytes suggest, the way
// browsers sniff: known signatures, else text/plain for text-looking data,
// else application/octet-stream.
std::string DetectContentType(std::string_view data);

// Answers `data` as the file `name` for request `r`. A Content-Type already
// on `w` is kept.
void ServeContent(const Request& r, Response& w, std::string_view name, std::string_view data);

}  // namespace pelnik::api
