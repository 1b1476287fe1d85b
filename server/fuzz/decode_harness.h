// One input through the request decoders that take outside bytes: the JSON
// body decoder, the push body decoding and sync path validation. Shared by
// the libFuzzer target and the bounded randomized test; a failed invariant
// aborts (the fuzzer reports it, the test sees the death).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/json.h"
#include "api/sync_json.h"
#include "sync/engine.h"

namespace pelnik::fuzz {

inline void Check(bool cond) {
  if (!cond) std::abort();
}

// What ValidatePath promises, checked independently of its code.
inline bool PathLooksSafe(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string piece = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

inline void RunDecoders(std::string_view input) {
  // JSON prefix parse: any answer, never a crash.
  api::ojson parsed;
  bool isJSON = api::ParseJSONPrefix(input, &parsed);

  // The push body as the push handler reads it.
  api::Request r;
  r.method = "POST";
  r.body.assign(input.data(), input.size());
  api::Response w;
  int64_t vaultID = 0;
  std::vector<sync::PushChange> changes;
  bool ok = api::decodeBody(w, r, [&](api::Fields& f) {
    vaultID = f.Int("vault_id");
    f.EachObject("changes", [&](api::Fields& c) { changes.push_back(api::DecodePushChange(c)); });
  });
  if (!ok) {
    Check(w.status == 400);
    Check(w.body.find("bad_json") != std::string::npos);
  } else {
    Check(isJSON);  // a decoded body is JSON
  }
  for (const auto& c : changes) {
    bool valid = !sync::ValidatePath(c.path);
    Check(valid == PathLooksSafe(c.path));
    // Encoding a result of any decoded id must not throw (stray bytes are replaced).
    sync::PushResult res;
    res.client_change_id = c.client_change_id;
    res.status = "accepted";
    res.server_blob_hash = c.blob_hash;
    std::string out = api::DumpJSON(api::PushResultJSON(res));
    Check(!out.empty() && out.back() == '\n');
  }

  // The raw bytes as a path.
  std::string asPath(input);
  Check(!sync::ValidatePath(asPath) == PathLooksSafe(asPath));

  // Other readers over whatever object came out.
  if (isJSON) {
    api::Fields f(&parsed);
    (void)f.IsObjectOrNull();
    (void)f.Str("path");
    (void)f.OptStr("blob_hash");
    (void)f.Int("base_version");
    (void)f.Bool("deleted");
    (void)f.Find("CHANGES");
  }
}

}  // namespace pelnik::fuzz
