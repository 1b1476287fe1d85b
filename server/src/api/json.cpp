/*
 * Turns request bytes into an ordered document tree, reads typed members out of that tree, and
 * serialises replies into a Response. On the way in, decodeBody calls ParseJSONPrefix, which
 * drives the library's SAX parser into CappedSax; the finished tree is wrapped in Fields, whose ok
 * flag stays false after one bad read and is checked once the callback has returned. On the way
 * out, writeErr and both writeJSON overloads end in DumpJSON. Fields holds a pointer into the
 * tree, so the tree must outlive it. Parsing and look-ups add to one thread-local count of key
 * comparisons.
 */
#include "api/json.h"

#include "api/mcp_text.h"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelnik::api {
namespace {

// Per thread, so decoding on other threads neither races on it nor disturbs a reading. It is never
// reset: take the difference of two readings.
thread_local long tKeyComparisons = 0;

struct CountingEq {
  bool operator()(std::string_view a, std::string_view b) const {
    ++tKeyComparisons;
    return a == b;
  }
};

// Builds the DOM from the parser's events but refuses nesting deeper than
// kMaxJSONDepth, so hostile input cannot cost a deep recursion or a huge
// tree. Object members are appended without a look-up (ordered_json's own
// insert searches its keys linearly, quadratic for a many-keyed object);
// repeated keys are merged once per object when it ends, through a hash
// index, so a later value replaces an earlier one at the earlier's place.
class CappedSax {
 public:
  explicit CappedSax(ojson& root) : root_(root) {}
  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(ojson::number_integer_t v) { return Put(v); }
  bool number_unsigned(ojson::number_unsigned_t v) { return Put(v); }
  bool number_float(ojson::number_float_t v, const ojson::string_t&) { return Put(v); }
  bool string(ojson::string_t& v) { return Put(std::move(v)); }
  bool binary(ojson::binary_t& v) { return Put(ojson::binary(std::move(v))); }
  bool start_object(std::size_t) {
    // The 512th nested container is accepted; the 513th returns false, which makes sax_parse stop
    // and report failure. Objects and arrays share the counter.
    if (++depth_ > kMaxJSONDepth) return false;
    // Put leaves last_ pointing at the container it has just stored, and that address becomes the
    // new top of the stack.
    stack_.push_back(Put(ojson::object()) ? last_ : nullptr);
    return stack_.back() != nullptr;
  }
  bool key(ojson::string_t& v) {
    // Held until the value arrives. Put moves it into the member before a nested object's first
    // key can overwrite it, so one slot serves all depths.
    key_ = std::move(v);
    return true;
  }
  bool end_object() {
    --depth_;
    // Must come before the pop, while the top is still this object. Merging moves the values to
    // new addresses, which is allowed because the stack holds no pointer to anything inside an
    // object that is ending.
    MergeRepeatedKeys(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (++depth_ > kMaxJSONDepth) return false;
    stack_.push_back(Put(ojson::array()) ? last_ : nullptr);
    return stack_.back() != nullptr;
  }
  bool end_array() {
    --depth_;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  using Members = ojson::object_t::Container;

  // Only the innermost open container ever grows, so the pointers kept in
  // stack_ to the outer ones stay valid.
  template <typename V>
  bool Put(V&& v) {
    if (stack_.empty()) {
      root_ = ojson(std::forward<V>(v));
      last_ = &root_;
      return true;
    }
    ojson* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<ojson::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      last_ = &arr.back();
    } else {
      Members& obj = top->get_ref<ojson::object_t&>();
      obj.emplace_back(std::move(key_), ojson(std::forward<V>(v)));
      last_ = &obj.back().second;
    }
    return true;
  }

  static void MergeRepeatedKeys(ojson& o) {
    Members& m = o.get_ref<ojson::object_t&>();
    if (m.size() < 2) return;
    std::unordered_map<std::string_view, size_t, std::hash<std::string_view>, CountingEq> first;
    first.reserve(m.size());
    bool repeated = false;
    for (size_t i = 0; i < m.size(); i++)
      if (!first.emplace(m[i].first, i).second) repeated = true;
    if (!repeated) return;
    // Keys are const inside the container: build the merged list anew.
    std::vector<ojson*> value(m.size(), nullptr);
    // Later indexes overwrite earlier ones, so the slot of a key's first occurrence ends at its
    // last value. For {"a":1,"b":2,"a":3} the index is a=0, b=1, the slots become 3, 2 and null,
    // and the merged object is {"a":3,"b":2}.
    for (size_t i = 0; i < m.size(); i++) value[first[m[i].first]] = &m[i].second;
    Members out;
    for (size_t i = 0; i < m.size(); i++)
      if (first[m[i].first] == i) out.emplace_back(m[i].first, std::move(*value[i]));
    // The index holds views of the old keys, so the old list stays in place, keys copied and only
    // values moved, until the last look-up is done.
    m.swap(out);
  }

  ojson& root_;
  std::vector<ojson*> stack_;
  ojson* last_ = nullptr;
  std::string key_;
  int depth_ = 0;
  bool failed_ = false;
};

bool IsAsciiFoldEqual(std::string_view a, std::string_view b) {
  ++tKeyComparisons;
  return EqualFoldASCII(a, b);
}

}  // namespace

long JSONKeyComparisons() { return tKeyComparisons; }

bool StorableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len = 1;
    // DecodeAt answers U+FFFD for a malformed byte and also for a real U+FFFD in the text. The
    // length tells them apart: 1 for the bad byte, 3 for the encoded character, which is accepted.
    if (mcptext::DecodeAt(s, i, &len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string DumpJSON(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string DumpJSON(const ojson& v) {
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

namespace {
// Assigns *out only on success, so a failed parse leaves the caller's document as it was. `whole`
// is the library's strict flag: when set, anything but white space after the value is an error.
bool ParseCapped(std::string_view text, bool whole, ojson* out) {
  ojson root;
  CappedSax sax(root);
  bool ok = false;
  try {
    ok = ojson::sax_parse(text.begin(), text.end(), &sax, ojson::input_format_t::json, whole);
  } catch (const std::exception&) {
    return false;
  }
  if (!ok || sax.failed()) return false;
  *out = std::move(root);
  return true;
}
}  // namespace

bool ParseJSONPrefix(std::string_view text, ojson* out) { return ParseCapped(text, false, out); }

bool ParseJSONText(std::string_view text, ojson* out) { return ParseCapped(text, true, out); }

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
  // No early exit, because the last match wins and an exact spelling gets no preference:
  // {"Name":"a","name":"b"} gives "b" for either spelling.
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
  // The parser stores non-negative literals as unsigned and negative ones as signed, and
  // is_number_integer is true for both, hence the second test. 9223372036854775807 passes the
  // range check below; 9223372036854775808 fails the decode, and so does 1.0, which is a float.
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
    // fn has already run on the earlier elements when a later one fails, so what it collected
    // counts only if the outer ok() is still true.
    if (!f.ok()) {
      ok_ = false;
      return;
    }
  }
}

// `fill` runs before the verdict is known, so on false the caller must discard whatever it stored.
// A body of null succeeds with zero values, while an empty body is a syntax error and gets the
// 400.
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
