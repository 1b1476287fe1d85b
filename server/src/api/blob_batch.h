// Many blobs in one request body or reply (content type
// application/x-larko-blobs): a sequence of frames, each a header line (one
// compact JSON object and "\n"; JSON escapes every newline inside it, so the
// first "\n" ends it) followed, when the header says so, by exactly `size`
// raw bytes.
//
// Upload frames are {"hash":H,"size":N} + N bytes. Download frames are
// {"hash":H,"size":N} + N bytes, or, without bytes, {"hash":H,"missing":true},
// {"hash":H,"large":true,"size":N} (fetch it alone) or {"hash":H,"later":true}
// (the reply was full; ask again).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"

namespace pelnik::api {

inline constexpr std::string_view kBlobFramesType = "application/x-larko-blobs";

// Upload limits: frames per body, and the body (16 MiB of blob bytes and
// room for the header lines).
inline constexpr size_t kMaxUploadFrames = 1024;
inline constexpr size_t kMaxBlobBatchBody = 16 * 1024 * 1024 + 64 * 1024;

// Download limits: hashes per request, the size up to which a blob travels
// in a batch reply, and the blob bytes one reply carries.
inline constexpr size_t kMaxFetchHashes = 512;
inline constexpr size_t kMaxBatchedBlob = 1024 * 1024;
inline constexpr size_t kBatchReplyBudget = 8 * 1024 * 1024;

// One uploaded blob: its name and its bytes, a view into the parsed body.
struct BlobFrame {
  std::string hash;
  std::string_view bytes;
};

// Why an upload body was refused.
enum class BlobFrameError {
  kNone,
  kHeader,     // no "\n" ends the header line, or it is not one JSON object
  kHash,       // "hash" is not a non-empty string that a store can keep
  kSize,       // "size" is not a non-negative integer
  kTruncated,  // fewer bytes follow the header than "size" says
  kCount,      // no frame at all, or more than allowed
};

// Parses a whole upload body into at most maxFrames frames, back to back
// with nothing after the last one. On an error *out is left empty.
BlobFrameError ParseBlobFrames(std::string_view body, size_t maxFrames, std::vector<BlobFrame>* out);

// Appends a frame: `header`'s compact JSON and "\n", then `bytes`.
void AppendBlobFrame(std::string* out, const ojson& header, std::string_view bytes = {});

}  // namespace pelnik::api
