// The server's HTTP request and reply records, independent of the HTTP
// library: handlers run on the worker pool with a fully read request and fill
// in a Response that the connection then writes. Only http_server.cpp and the
// WebSocket hub see Boost.Beast.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ctx.h"

namespace pelnik::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct UpgradeSocket;  // the connection handed to a WebSocket handler (upgrade.h)

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // target before "?", not decoded
  std::string rawQuery;
  HeaderList headers;
  std::string body;            // at most the route's body limit
  bool bodyTruncated = false;  // the body went on past the limit (connection closes)
  std::string remoteAddr;      // TCP peer address, e.g. "127.0.0.1" or "::1"
  std::vector<std::pair<std::string, std::string>> params;  // {id}, {hash}
  int64_t userID = 0;          // set by authed
  Ctx ctx;                     // cancelled when the client hangs up

  // First header of that name (ASCII case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // A path parameter of the matched route ({id} -> "id").
  std::string Param(std::string_view name) const;
};

// A reply body too large to hold at once (a blob): `size` bytes that the
// connection fetches piece by piece on the worker pool as the client takes
// them, so a slow reader holds one piece, not the whole value. `read` fills
// *out with the bytes at [offset, offset + n) and answers false on failure
// (the connection then closes mid-body).
struct BodyStream {
  uint64_t size = 0;
  std::function<bool(uint64_t offset, size_t n, std::string* out)> read;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // set: the body comes from here instead
  bool close = false;  // close the connection after this reply
  // Set by a WebSocket handler: the connection is handed over instead of
  // writing this reply.
  std::function<void(UpgradeSocket&)> upgrade;

  // Replaces every header of that name.
  void Set(std::string_view name, std::string value);
  // Adds one more header line.
  void Add(std::string_view name, std::string value);
  std::string Get(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, -1 for any other character.
int HexDigitValue(char c);
// Percent-decodes a URL path ("+" stays). False for a malformed escape.
bool PathUnescape(std::string_view s, std::string* out);

// Percent-decodes a query component ("+" is a blank). Invalid escapes stay.
std::string QueryUnescape(std::string_view s);

// Plain-text replies of the router and helpers.
void WriteText(Response& w, int status, std::string body);

}  // namespace pelnik::api
