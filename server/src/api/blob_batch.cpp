// Blob uploads and downloads of many blobs per request: a first sync of
// thousands of notes would otherwise cost a request per note each way.
#include "api/blob_batch.h"

#include <unordered_map>
#include <utility>

#include "api/server.h"
#include "api/vaults.h"
#include "util/bufpool.h"

namespace pelnik::api {

BlobFrameError ParseBlobFrames(std::string_view body, size_t maxFrames, std::vector<BlobFrame>* out) {
  out->clear();
  std::vector<BlobFrame> frames;
  size_t pos = 0;
  while (pos < body.size()) {
    if (frames.size() == maxFrames) return BlobFrameError::kCount;
    const size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return BlobFrameError::kHeader;
    ojson header;
    if (!ParseJSONText(body.substr(pos, nl - pos), &header) || !header.is_object())
      return BlobFrameError::kHeader;
    Fields f(&header);
    const ojson* hash = f.Find("hash");
    if (hash == nullptr || !hash->is_string()) return BlobFrameError::kHash;
    const auto& name = hash->get_ref<const std::string&>();
    if (name.empty() || !StorableText(name)) return BlobFrameError::kHash;
    // A positive integer parses as unsigned; a negative one (and "-0") as signed.
    const ojson* size = f.Find("size");
    if (size == nullptr || !size->is_number_integer() ||
        (!size->is_number_unsigned() && size->get<int64_t>() < 0))
      return BlobFrameError::kSize;
    const uint64_t n = size->get<uint64_t>();
    pos = nl + 1;
    if (n > body.size() - pos) return BlobFrameError::kTruncated;
    frames.push_back({name, body.substr(pos, static_cast<size_t>(n))});
    pos += static_cast<size_t>(n);
  }
  if (frames.empty()) return BlobFrameError::kCount;
  *out = std::move(frames);
  return BlobFrameError::kNone;
}

void AppendBlobFrame(std::string* out, const ojson& header, std::string_view bytes) {
  out->append(DumpJSON(header));  // compact, ends in "\n"
  out->append(bytes);
}

namespace {

std::string_view FrameErrorMessage(BlobFrameError e) {
  switch (e) {
    case BlobFrameError::kHeader: return "帧头必须是一行 JSON 对象";
    case BlobFrameError::kHash: return "hash 必须是不含 NUL 的非空 UTF-8 文本";
    case BlobFrameError::kSize: return "size 必须是非负整数";
    case BlobFrameError::kTruncated: return "帧的字节数少于 size";
    case BlobFrameError::kCount: return "一次上传 1 到 1024 个 blob";
    case BlobFrameError::kNone: break;
  }
  return "";
}

// {"hashes": [...]}: 1 to kMaxFetchHashes names. On failure the 400 is written.
bool ReadFetchHashes(const Request& r, Response& w, std::vector<std::string>* out) {
  ojson doc;
  const ojson* list = nullptr;
  if (ParseJSONPrefix(r.body, &doc) && doc.is_object()) list = Fields(&doc).Find("hashes");
  if (list == nullptr || !list->is_array() || list->empty() || list->size() > kMaxFetchHashes) {
    writeErr(w, 400, "bad_request", "hashes 必须是 1 到 512 个哈希");
    return false;
  }
  out->reserve(list->size());
  for (const auto& h : *list) {
    if (!h.is_string() || h.get_ref<const std::string&>().empty() ||
        !StorableText(h.get_ref<const std::string&>())) {
      writeErr(w, 400, "bad_request", "hash 必须是不含 NUL 的非空 UTF-8 文本");
      return false;
    }
    out->push_back(h.get<std::string>());
  }
  return true;
}

enum class Fetched { kLater, kSent, kMissing, kLarge };

struct FetchAnswer {
  Fetched kind = Fetched::kLater;
  uint64_t size = 0;
  size_t part = 0;  // kSent: index of its bytes
};

}  // namespace

void Server::handleBlobBatchFetch(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  std::vector<std::string> hashes;
  if (!ReadFetchHashes(r, w, &hashes)) return;

  // Each distinct hash is read at most once; a repeat gets the first answer
  // (its bytes again while they fit). Once a blob does not fit, the rest is
  // answered "later" without reading: the reply stays within its budget and
  // the store work within the blobs that go out.
  std::vector<FetchAnswer> answers(hashes.size());
  std::vector<std::string> parts;   // bytes of each blob sent
  std::vector<size_t> lastUse;      // per part: the last answer that sends it
  std::unordered_map<std::string_view, size_t> firstAnswer;
  firstAnswer.reserve(hashes.size());
  uint64_t used = 0;
  bool full = false;
  for (size_t i = 0; i < hashes.size(); ++i) {
    FetchAnswer& a = answers[i];
    auto [seen, fresh] = firstAnswer.try_emplace(hashes[i], i);
    if (!fresh) {
      const FetchAnswer earlier = answers[seen->second];
      if (earlier.kind == Fetched::kMissing || earlier.kind == Fetched::kLarge) {
        a = earlier;
      } else if (earlier.kind == Fetched::kSent && !full && used + earlier.size <= kBatchReplyBudget) {
        a = earlier;
        used += a.size;
        lastUse[a.part] = i;
      } else {
        full = true;
      }
      continue;
    }
    if (full) continue;
    std::string bytes;
    uint64_t size = 0;
    if (Err e = st->ReadBlobRange(r.ctx, hashes[i], r.userID, 0, kMaxBatchedBlob, &bytes, &size)) {
      if (!e.Is(store::ErrNoRows)) {
        writeErr(w, 500, "db_error", e.message());
        return;
      }
      a.kind = Fetched::kMissing;
      continue;
    }
    if (size > kMaxBatchedBlob) {
      a.kind = Fetched::kLarge;
      a.size = size;
    } else if (used + bytes.size() > kBatchReplyBudget) {
      full = true;
    } else {
      a.kind = Fetched::kSent;
      a.size = bytes.size();
      a.part = parts.size();
      used += a.size;
      parts.push_back(std::move(bytes));
      lastUse.push_back(i);
      continue;
    }
    GiveBuffer(std::move(bytes));
  }

  // Header lines first, so the reply is allocated once at its final size.
  std::vector<std::string> heads(hashes.size());
  size_t total = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    const FetchAnswer& a = answers[i];
    ojson h = ojson::object();
    h["hash"] = hashes[i];
    switch (a.kind) {
      case Fetched::kSent: h["size"] = a.size; break;
      case Fetched::kMissing: h["missing"] = true; break;
      case Fetched::kLarge:
        h["large"] = true;
        h["size"] = a.size;
        break;
      case Fetched::kLater: h["later"] = true; break;
    }
    heads[i] = DumpJSON(h);
    total += heads[i].size() + (a.kind == Fetched::kSent ? static_cast<size_t>(a.size) : 0);
  }
  std::string body;
  body.reserve(total);
  for (size_t i = 0; i < hashes.size(); ++i) {
    body += heads[i];
    const FetchAnswer& a = answers[i];
    if (a.kind != Fetched::kSent) continue;
    body += parts[a.part];
    // Copied for the last time: its buffer can serve the next blob read.
    if (lastUse[a.part] == i) GiveBuffer(std::move(parts[a.part]));
  }
  w.status = 200;
  w.Set("Content-Type", std::string(kBlobFramesType));
  w.body = std::move(body);
}

void Server::handleBlobBatchUpload(Request& r, Response& w) {
  if (!storeReady(*this, w)) return;
  if (r.bodyTruncated) {
    writeErr(w, 413, "too_large", "一次上传上限 16MB");
    w.close = true;  // the rest of the body was never read
    return;
  }
  std::vector<BlobFrame> frames;
  if (BlobFrameError e = ParseBlobFrames(r.body, kMaxUploadFrames, &frames); e != BlobFrameError::kNone) {
    writeErr(w, 400, "bad_request", FrameErrorMessage(e));
    return;
  }
  // One write for the whole batch, acknowledged only once it is committed.
  // The store takes whole strings: each blob is copied out of the body into
  // one buffer reused from blob to blob.
  std::string bytes;
  Err failed = st->GroupWrite(r.ctx, [&](store::Tx& tx) -> Err {
    for (const auto& f : frames) {
      bytes.assign(f.bytes);
      if (Err e = tx.PutBlob(r.ctx, f.hash, r.userID, bytes)) return e;
    }
    return Err();
  });
  if (failed) {
    writeErr(w, 500, "db_error", failed.message());
    return;
  }
  ojson list = ojson::array();
  for (const auto& f : frames) {
    ojson b = ojson::object();
    b["hash"] = f.hash;
    b["size"] = static_cast<int64_t>(f.bytes.size());
    list.push_back(std::move(b));
  }
  ojson body = ojson::object();
  body["blobs"] = std::move(list);
  writeJSON(w, 201, body);
}

}  // namespace pelnik::api
