/*
 * Turns a file name and a block of bytes into a complete HTTP reply: status, headers and body.
 * ServeContent settles the content type first, from a type already on the reply, then the
 * extension table, then sniffing, because a multipart reply repeats that type inside its parts.
 * The Range header is then parsed into byte spans, and their number and total length choose
 * between one 206 span, a 206 multipart body, the whole file as 200, or a 416. The tables are
 * constant and no state is kept between calls.
 */
#include "api/serve_content.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace pelnik::api {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// The types a browser build and its attachments use. Text types carry the
// charset so that browsers never guess one.
constexpr ExtType kExtTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// --- sniffing -------------------------------------------------------------

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

bool HasPrefix(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// `pattern` with '?' standing for any byte.
bool MatchMasked(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++)
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  return true;
}

// An HTML tag at the start of `data` (letters compared without case),
// followed by a blank or '>'.
bool MatchHTMLTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    char c = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done just where the tag has a
    // letter: on '<' (0x3c) it would give 0x1c and the match would fail.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[i]) return false;
  }
  char term = data[tag.size()];
  return term == ' ' || term == '>';
}

// Looks for a brand starting with "mp4" in the leading ftyp box. The first four bytes are the box
// length, big-endian: 00 00 00 18 is 24, so brands are read at 8, 16 and 20. A length of 0 leaves
// the loop without a turn and gives false.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Sig {
  std::string_view prefix;  // '?' matches any byte
  std::string_view type;
};

using namespace std::string_view_literals;

// Tried in order, and the first match wins. The sv suffix is needed: it keeps the full length of
// the literal, while a plain char pointer would end at the first zero byte, leaving
// "\x00\x00\x01\x00" as an empty prefix that matches everything.
constexpr Sig kBinarySigs[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"RIFF????WEBPVP"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"FORM????AIFF"sv, "audio/aiff"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"RIFF????AVI "sv, "video/avi"},
    {"RIFF????WAVE"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Upper case is required here: MatchHTMLTag folds the data's letters where the tag has a capital,
// so a lower-case entry would be compared exactly.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",  "<P",   "<!--",
};

// --- ranges ---------------------------------------------------------------

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  // Positions are inclusive: start 0 and length 100 of a 1000-byte file give "bytes 0-99/1000".
  // length must be at least 1, which holds for the spans ParseRange stores.
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeResult { kOK, kInvalid, kNoOverlap };

// More ranges than this in one request are not worth answering piecewise;
// the whole file is sent instead (it is never larger than the sum anyway).
constexpr size_t kMaxRanges = 64;

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Plain decimal digits only, no sign, no overflow.
bool ParseUint(std::string_view s, uint64_t* out) {
  // Eighteen digits reach at most 999999999999999999, which fits, so the loop needs no overflow
  // check. Longer strings are refused, zero-padded ones too, and out is written on success alone.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// Parses a Range header ("bytes=0-99, -20, 500-") against a file of `size`
// bytes. Ranges that start past the end are dropped; when nothing is left
// the request cannot be satisfied.
RangeResult ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  // With a size of 300, "bytes=0-99, -20, 500-" yields {0, 100} and {280, 20} and drops the third.
  // Spans keep the order of the request and are neither sorted nor merged.
  constexpr std::string_view kUnit = "bytes=";
  if (!HasPrefix(header, kUnit)) return RangeResult::kInvalid;
  std::string_view rest = header.substr(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimOWS(rest.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = TrimOWS(spec.substr(0, dash));
      std::string_view last = TrimOWS(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        uint64_t n = 0;
        if (!ParseUint(last, &n)) return RangeResult::kInvalid;
        if (n > size) n = size;
        if (n == 0) {
          noOverlap = true;  // an empty suffix, or an empty file, selects nothing
        } else {
          r.start = size - n;
          r.length = n;
          out->push_back(r);
        }
      } else {
        uint64_t start = 0;
        if (!ParseUint(first, &start)) return RangeResult::kInvalid;
        uint64_t end = 0;
        bool open = last.empty();
        if (!open && (!ParseUint(last, &end) || end < start)) return RangeResult::kInvalid;
        // This test has to come before size - 1 below: for an empty file it catches each start, so
        // the subtraction cannot wrap.
        if (start >= size) {
          noOverlap = true;
        } else {
          // An open or too long range ends at the last byte: 250-999 of 300 bytes becomes start
          // 250, length 50.
          if (open || end >= size) end = size - 1;
          r.start = start;
          r.length = end - start + 1;
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A dropped range matters just when none was kept. A header with empty items alone, such as
  // "bytes=,", sets no flag and gives kOK with an empty list, which the caller answers with the
  // whole file.
  if (out->empty() && noOverlap) return RangeResult::kNoOverlap;
  return RangeResult::kOK;
}

// Thirty bytes as 60 hex digits, within the 70 characters a multipart boundary may have. The mask
// keeps each value to two digits, which fit buf together with the closing zero.
std::string RandomBoundary() {
  std::random_device rd;
  std::string s;
  char buf[4];
  for (int i = 0; i < 30; i++) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rd() & 0xff));
    s += buf;
  }
  return s;
}

void RangeError(Response& w, std::string message) {
  // An error must not be cached as if it were the file.
  HeaderList kept;
  for (auto& h : w.headers)
    if (!EqualFoldASCII(h.first, "Cache-Control")) kept.push_back(std::move(h));
  w.headers = std::move(kept);
  WriteText(w, 416, std::move(message) + "\n");
}

}  // namespace

// Takes the last dot after the last slash: "a/b.min.JS" gives ".js", while "v1.2/readme" has no
// extension.
std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) c = LowerASCII(c);
  for (const auto& e : kExtTypes)
    if (e.ext == ext) return std::string(e.type);
  return "";
}

// The order of the tests decides. HTML and XML are sought after leading blanks, signatures at the
// very first byte. The byte order marks must be tested before the scan for binary bytes, since
// UTF-16 text may hold zero bytes. Empty data passes through to text/plain.
std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ws++;
  std::string_view trimmed = data.substr(ws);

  for (std::string_view tag : kHTMLTags)
    if (MatchHTMLTag(trimmed, tag)) return "text/html; charset=utf-8";
  if (HasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  for (const Sig& s : kBinarySigs)
    if (MatchMasked(data, s.prefix)) return std::string(s.type);
  if (IsMP4(data)) return "video/mp4";
  for (char c : trimmed)
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void ServeContent(const Request& r, Response& w, std::string_view name, std::string_view data) {
  std::string ctype = w.Get("Content-Type");
  if (ctype.empty()) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(data);
    w.Set("Content-Type", ctype);
  }

  const uint64_t size = data.size();
  std::string rangeHeader = r.Header("Range");
  // Without a validator an If-Range can never be confirmed: send it all.
  if (!r.Header("If-Range").empty()) rangeHeader.clear();

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    switch (ParseRange(rangeHeader, size, &ranges)) {
      case RangeResult::kInvalid:
        RangeError(w, "invalid range");
        return;
      case RangeResult::kNoOverlap:
        w.Set("Content-Range", "bytes */" + std::to_string(size));
        RangeError(w, "invalid range: failed to overlap");
        return;
      case RangeResult::kOK:
        break;
    }
    uint64_t total = 0;
    // With 100 bytes, 0-79 and 50-99 add up to 130, so the list is cleared and the whole file goes
    // out as 200.
    for (const ByteRange& br : ranges) total += br.length;
    // Overlapping or excessive ranges would cost more than the file itself.
    if (total > size || ranges.size() > kMaxRanges) ranges.clear();
  }

  w.Set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& br = ranges.front();
    w.status = 206;
    w.Set("Content-Range", br.ContentRange(size));
    w.body.assign(data.substr(br.start, br.length));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    std::string body;
    for (size_t i = 0; i < ranges.size(); i++) {
      const ByteRange& br = ranges[i];
      // The line break before a later delimiter belongs to the delimiter, not to the part before
      // it; the first one opens the body and needs none.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      // ctype still holds the file's own type; the reply's Content-Type is replaced with the
      // multipart one after the loop.
      body += "\r\nContent-Range: " + br.ContentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      body.append(data.substr(br.start, br.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    w.status = 206;
    w.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.body = std::move(body);
    return;
  }
  w.status = 200;
  w.body.assign(data);
}

}  // namespace pelnik::api
