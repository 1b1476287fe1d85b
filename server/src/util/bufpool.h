// Large byte buffers reused between replies. A blob read fills a buffer
// taken from here, and the HTTP server gives the body back once it is
// written: no zero fill and no fresh pages per download of a large blob.
#pragma once
#include <cstddef>
#include <string>

namespace pelnik {

// A buffer of n bytes whose contents are unspecified: the caller overwrites
// all of them (or drops the buffer).
std::string TakeBuffer(size_t n);
// Keeps a finished buffer for reuse when it is of a size worth keeping and
// the pool has room; otherwise it is freed.
void GiveBuffer(std::string&& s);

}  // namespace pelnik
