/*
 * Turns method and path pairs into handler calls. Add cuts each pattern into decoded segments
 * once, and Find compares a request's segments with the routes in the order they were added, the
 * first full match winning. Handle runs that route or answers 404 or 405, while BodyLimit and
 * NeedsToken use the same Find, so their answers agree with the dispatch.
 */
#include "api/router.h"

#include <algorithm>

namespace pelnik::api {
// Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c" gives
// "a/b" and "c". Empty segments are kept: "/" gives one empty segment and "/app/" gives "app" and
// "", which Match relies on.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> segs;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    std::string seg;
    // A malformed escape stays as sent; no route names such a segment.
    if (!PathUnescape(p.substr(0, slash), &seg)) seg = std::string(p.substr(0, slash));
    segs.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return segs;
}

void Router::Add(std::string method, std::string pattern, Handler h, size_t bodyLimit,
                 bool needsToken) {
  Route rt;
  rt.method = std::move(method);
  rt.pattern = pattern;
  rt.root = pattern == "/";
  rt.subtree = !rt.root && !pattern.empty() && pattern.back() == '/';
  std::string_view p = pattern;
  // Without this, "/app/" would end in an empty segment that Match would demand literally, and
  // "/app/x" would fail.
  if (rt.subtree) p.remove_suffix(1);
  if (!rt.root) rt.segments = SplitPath(p);
  rt.handler = std::move(h);
  rt.bodyLimit = bodyLimit;
  rt.needsToken = needsToken;
  routes_.push_back(std::move(rt));
}

bool Router::Match(const Route& rt, const std::vector<std::string>& segs,
                   std::vector<std::pair<std::string, std::string>>* params) const {
  if (rt.root) return segs.size() == 1 && segs[0].empty();
  if (rt.subtree) {
    // "/app/" matches "/app/" and "/app/<anything>".
    if (segs.size() < rt.segments.size() + 1) return false;
  } else if (segs.size() != rt.segments.size()) {
    return false;
  }
  // Collected locally so that a route failing halfway leaves *params untouched.
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = 0; i < rt.segments.size(); i++) {
    const std::string& want = rt.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (segs[i].empty()) return false;
      got.emplace_back(want.substr(1, want.size() - 2), segs[i]);
    } else if (want != segs[i]) {
      return false;
    }
  }
  if (params) *params = std::move(got);
  return true;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params,
                                  std::vector<std::string>* allow) const {
  std::vector<std::string> segs = SplitPath(path);
  for (const Route& rt : routes_) {
    if (!Match(rt, segs, nullptr)) continue;
    bool methodOK = rt.method == "*" || rt.method == method || (method == "HEAD" && rt.method == "GET");
    if (methodOK) {
      Match(rt, segs, params);
      return &rt;
    }
    // The path fits but the method does not. The search goes on, since a later route may have the
    // same path with the right method, as GET and POST on "/api/v1/vaults" do.
    if (allow) {
      allow->push_back(rt.method);
      if (rt.method == "GET") allow->push_back("HEAD");
    }
  }
  return nullptr;
}

void Router::Handle(Request& r, Response& w) const {
  std::vector<std::string> allow;
  std::vector<std::pair<std::string, std::string>> params;
  const Route* rt = Find(r.method, r.path, &params, &allow);
  if (rt != nullptr) {
    r.params = std::move(params);
    rt->handler(r, w);
    return;
  }
  if (allow.empty()) {
    WriteText(w, 404, "404 page not found\n");
    return;
  }
  // unique drops only neighbouring duplicates, hence the sort. GET and POST routes on one path
  // give "GET, HEAD, POST".
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  std::string list;
  for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
  w.Set("Allow", list);
  WriteText(w, 405, "Method Not Allowed\n");
}

size_t Router::BodyLimit(std::string_view method, std::string_view path, size_t fallback) const {
  const Route* rt = Find(method, path, nullptr, nullptr);
  // A route added with limit 0 also gets the fallback.
  return rt != nullptr && rt->bodyLimit > 0 ? rt->bodyLimit : fallback;
}

bool Router::NeedsToken(std::string_view method, std::string_view path) const {
  const Route* rt = Find(method, path, nullptr, nullptr);
  return rt != nullptr && rt->needsToken;
}

}  // namespace pelnik::api
