// A small method + path router: "{name}" matches one non-empty segment,
// "/" alone matches only the root, a pattern ending in "/" (other than the
// root) matches that folder and everything below it. GET routes also answer
// HEAD. Unmatched paths get a plain-text 404; a matched path with another
// method gets a plain-text 405 with Allow.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace pelnik::api {

class Router {
 public:
  // method "*" matches every method.
  // needsToken: the handler runs only for a valid bearer token, so a body
  // may be refused on the header alone.
  void Add(std::string method, std::string pattern, Handler h, size_t bodyLimit,
           bool needsToken = false);
  void Handle(Request& r, Response& w) const;
  // The body limit of the route (method, path) reaches; `fallback` when none.
  size_t BodyLimit(std::string_view method, std::string_view path, size_t fallback) const;
  // Whether the route (method, path) reaches needs a bearer token.
  bool NeedsToken(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    bool subtree = false;
    bool root = false;
    Handler handler;
    size_t bodyLimit = 0;
    bool needsToken = false;
  };
  bool Match(const Route& rt, const std::vector<std::string>& segs,
             std::vector<std::pair<std::string, std::string>>* params) const;
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params,
                    std::vector<std::string>* allow) const;
  std::vector<Route> routes_;
};

// Splits a raw path at "/" and percent-decodes each segment.
std::vector<std::string> SplitPath(std::string_view rawPath);

}  // namespace pelnik::api
