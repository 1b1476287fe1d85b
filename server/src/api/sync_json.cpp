/*
 * Converts sync and store records to JSON, and reads pushed changes and query integers back in.
 * Push and pull replies, which can hold long lists, are appended straight to a reserved string,
 * with AppendString quoting the text values. PushResultJSON and ChangeJSON build the same records
 * as JSON objects, with the same keys, conditions and order, so a field added to one form has to
 * be added to the other.
 */
#include "api/sync_json.h"

#include "api/mcp_text.h"

#include <limits>

namespace pelnik::api {

sync::PushChange DecodePushChange(Fields& f) {
  sync::PushChange c;
  c.client_change_id = f.Str("client_change_id");
  c.path = f.Str("path");
  c.op = f.Str("op");
  c.blob_hash = f.OptStr("blob_hash");
  c.base_version = f.Int("base_version");
  return c;
}

namespace {
// A missing hash and an empty one count the same, so the callers leave the key out for both.
bool HasText(const std::optional<std::string>& s) { return s && !s->empty(); }
}  // namespace

ojson PushResultJSON(const sync::PushResult& r) {
  ojson o = ojson::object();
  o["client_change_id"] = r.client_change_id;
  o["status"] = r.status;
  // Zero stands for "no version", so the key is left out rather than sent as 0.
  if (r.version != 0) o["version"] = r.version;
  if (r.server_version != 0) o["server_version"] = r.server_version;
  if (HasText(r.server_blob_hash)) o["server_blob_hash"] = *r.server_blob_hash;
  if (!r.reason.empty()) o["reason"] = r.reason;
  return o;
}

ojson ChangeJSON(const sync::Change& c) {
  ojson o = ojson::object();
  o["seq"] = c.seq;
  o["path"] = c.path;
  o["op"] = c.op;
  if (HasText(c.blob_hash)) o["blob_hash"] = *c.blob_hash;
  o["version"] = c.version;
  o["device_id"] = c.device_id;
  o["created_at"] = FormatRFC3339Nano(c.created_at);
  return o;
}

namespace {
// A JSON string exactly as DumpJSON writes it: plain printable ASCII is
// copied, anything else goes through the JSON library (escapes, UTF-8 checks).
void AppendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char ch : s)
    if (ch < 0x20 || ch >= 0x80 || ch == '"' || ch == '\\') {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out.append(s.data(), s.size());
    out += '"';
    return;
  }
  out += ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}
}  // namespace

std::string PullPageJSON(const std::vector<sync::Change>& page, int64_t next) {
  std::string out;
  out.reserve(32 + page.size() * 160);
  out += "{\"changes\":[";
  bool first = true;
  for (const auto& c : page) {
    out += first ? "{\"seq\":" : ",{\"seq\":";
    first = false;
    out += std::to_string(c.seq);
    out += ",\"path\":";
    AppendString(out, c.path);
    out += ",\"op\":";
    AppendString(out, c.op);
    if (HasText(c.blob_hash)) {
      out += ",\"blob_hash\":";
      AppendString(out, *c.blob_hash);
    }
    out += ",\"version\":";
    out += std::to_string(c.version);
    out += ",\"device_id\":";
    AppendString(out, c.device_id);
    out += ",\"created_at\":";
    AppendString(out, FormatRFC3339Nano(c.created_at));
    out += '}';
  }
  out += "],\"next_cursor\":";
  out += std::to_string(next);
  out += "}\n";
  return out;
}

std::string PushResponseJSON(const std::vector<sync::PushResult>& results) {
  size_t size = 16;
  for (const auto& r : results)
    size += 96 + r.client_change_id.size() + (r.server_blob_hash ? r.server_blob_hash->size() : 0);
  std::string out;
  out.reserve(size);
  out += "{\"results\":[";
  bool first = true;
  for (const auto& r : results) {
    out += first ? "{\"client_change_id\":" : ",{\"client_change_id\":";
    first = false;
    AppendString(out, r.client_change_id);
    out += ",\"status\":";
    AppendString(out, r.status);
    if (r.version != 0) {
      out += ",\"version\":";
      out += std::to_string(r.version);
    }
    if (r.server_version != 0) {
      out += ",\"server_version\":";
      out += std::to_string(r.server_version);
    }
    if (HasText(r.server_blob_hash)) {
      out += ",\"server_blob_hash\":";
      AppendString(out, *r.server_blob_hash);
    }
    if (!r.reason.empty()) {
      out += ",\"reason\":";
      AppendString(out, r.reason);
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

ojson HistoryVersionJSON(const store::Version& v) {
  ojson o = ojson::object();
  o["version"] = v.Version;
  o["op"] = v.Op;
  if (HasText(v.BlobHash)) o["blob_hash"] = *v.BlobHash;
  o["size"] = v.Size;
  o["device_id"] = v.DeviceID;
  o["created_at"] = FormatMillis(v.CreatedAt);
  return o;
}

ojson DeletedFileJSON(const store::DeletedFile& d) {
  ojson o = ojson::object();
  o["path"] = d.Path;
  o["version"] = d.Version;
  // Unlike in HistoryVersionJSON, the key is present even without a hash, as an empty string.
  o["blob_hash"] = d.BlobHash.value_or("");
  o["size"] = d.Size;
  o["deleted_at"] = FormatMillis(d.DeletedAt);
  return o;
}

// out is 0 on kSyntax and the nearest limit on kRange. handlePull relies on it: a cursor too large
// stays at the maximum, while an unreadable one starts from 0.
IntParse ParseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return IntParse::kSyntax;
  // Accumulate as a negative number so the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ch < '0' || ch > '9') return IntParse::kSyntax;
    int d = ch - '0';
    // Digits are still checked after an overflow, so a stray letter later on gives kSyntax, not
    // kRange.
    if (overflow) continue;
    // Asks whether acc * 10 - d would fall below the minimum without computing it. With acc at
    // -922337203685477580, d = 8 gives a bound of -922337203685477580 and passes, reaching the
    // minimum exactly; d = 9 gives -922337203685477579 and overflows.
    if (acc < (kMin + d) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - d;
  }
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out of
  // range, and -acc below cannot overflow.
  if (!overflow && !neg && acc == kMin) overflow = true;
  if (overflow) {
    *out = neg ? kMin : std::numeric_limits<int64_t>::max();
    return IntParse::kRange;
  }
  *out = neg ? acc : -acc;
  return IntParse::kOk;
}

std::string TrimSpace(std::string_view s) {
  // One Unicode white-space rule for the whole server.
  return mcptext::Trim(s);
}

}  // namespace pelnik::api
