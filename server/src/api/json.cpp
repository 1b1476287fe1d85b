#include "api/json.h"

#include <limits>

namespace pelnik::api {
namespace {

// Builds the DOM like nlohmann's own parser but refuses nesting deeper than
// kMaxJSONDepth, so hostile input cannot cost a deep recursion or a huge tree.
class CappedSax {
 public:
  explicit CappedSax(ojson& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(ojson::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(ojson::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(ojson::number_float_t v, const ojson::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(ojson::string_t& v) { return dom_.string(v); }
  bool binary(ojson::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxJSONDepth && dom_.start_object(n); }
  bool key(ojson::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxJSONDepth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  nlohmann::detail::json_sax_dom_parser<ojson> dom_;
  int depth_ = 0;
  bool failed_ = false;
};

bool IsAsciiFoldEqual(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

}  // namespace

std::string DumpJSON(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string DumpJSON(const ojson& v) {
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

bool ParseJSONPrefix(std::string_view text, ojson* out) {
  ojson root;
  CappedSax sax(root);
  bool ok = false;
  try {
    ok = ojson::sax_parse(text.begin(), text.end(), &sax, ojson::input_format_t::json,
                          /*strict=*/false);
  } catch (const std::exception&) {
    return false;
  }
  if (!ok || sax.failed()) return false;
  *out = std::move(root);
  return true;
}

void writeJSON(Response& w, int status, const json& v) {
  w.status = status;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.body = DumpJSON(v);
}

void writeJSON(Response& w, int status, const ojson& v) {
  w.status = status;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.body = DumpJSON(v);
}

void writeErr(Response& w, int status, std::string_view code, std::string_view message) {
  ojson body = ojson::object();
  body["code"] = std::string(code);
  body["message"] = std::string(message);
  writeJSON(w, status, body);
}

Fields::Fields(const ojson* obj) : obj_(obj) {}

bool Fields::IsObjectOrNull() const { return obj_ == nullptr || obj_->is_null() || obj_->is_object(); }

const ojson* Fields::Find(std::string_view key) const {
  if (obj_ == nullptr || !obj_->is_object()) return nullptr;
  const ojson* found = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it)
    if (IsAsciiFoldEqual(it.key(), key)) found = &it.value();
  return found;
}

std::string Fields::Str(std::string_view key) {
  const ojson* v = Find(key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    ok_ = false;
    return "";
  }
  return v->get<std::string>();
}

std::optional<std::string> Fields::OptStr(std::string_view key) {
  const ojson* v = Find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}

int64_t Fields::Int(std::string_view key) {
  const ojson* v = Find(key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
  }
  ok_ = false;
  return 0;
}

bool Fields::Bool(std::string_view key) {
  const ojson* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    ok_ = false;
    return false;
  }
  return v->get<bool>();
}

void Fields::EachObject(std::string_view key, const std::function<void(Fields&)>& fn) {
  const ojson* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) {
    ok_ = false;
    return;
  }
  for (const auto& el : *v) {
    Fields f(&el);
    if (!f.IsObjectOrNull()) {
      ok_ = false;
      return;
    }
    fn(f);
    if (!f.ok()) {
      ok_ = false;
      return;
    }
  }
}

bool decodeBody(Response& w, const Request& r, const std::function<void(Fields&)>& fill) {
  ojson doc;
  bool ok = ParseJSONPrefix(r.body, &doc);
  if (ok) {
    Fields f(&doc);
    ok = f.IsObjectOrNull();
    if (ok) {
      fill(f);
      ok = f.ok();
    }
  }
  if (!ok) writeErr(w, 400, "bad_json", "请求体不是合法 JSON");
  return ok;
}

}  // namespace pelnik::api
