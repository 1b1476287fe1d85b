/*
 * Reads named arguments out of a request and carries the answer back. The typed readers pass
 * through arg_with, which fetches the value, applies a JSON rule and wraps its error with key and
 * command. Copies of a Reply share one Slot, which lets a single answer through, from whichever
 * thread comes first.
 */
#include "lib/args.hpp"

#include <mutex>

namespace larko {

using json = nlohmann::json;

std::string arg_error(std::string_view key, std::string_view name, std::string_view cause) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += name;
  s += "`: ";
  s += cause;
  return s;
}

// The pointer refers into the request's payload and is valid only while that JSON lives. is_bytes
// is tested first because a bytes request is built without setting value.
Result<const json*> arg_value(const Request& req, std::string_view key) {
  const std::string k(key);
  if (req.payload.is_bytes) {
    return Err{arg_error(key, req.cmd,
                         "command " + req.cmd + " expected a value for key " + k + " but the IPC call used a bytes payload")};
  }
  const json& v = *req.payload.value;
  if (v.is_object()) {
    auto it = v.find(k);
    if (it != v.end()) return &*it;
  }
  return Err{arg_error(key, req.cmd, "command " + req.cmd + " missing required key " + k)};
}

Result<std::string> arg_string(const Request& req, std::string_view key) { return arg_with(req, key, jr::read_string); }
Result<bool> arg_bool(const Request& req, std::string_view key) { return arg_with(req, key, jr::read_bool); }
Result<int64_t> arg_i64(const Request& req, std::string_view key) { return arg_with(req, key, jr::read_i64); }
Result<uint64_t> arg_u64(const Request& req, std::string_view key) { return arg_with(req, key, jr::read_u64); }

Result<bool> arg_opt_bool(const Request& req, std::string_view key, bool fallback) {
  // A bytes payload is an error even for an optional argument; arg_bool supplies the message. A
  // present value of the wrong type fails too, rather than giving the fallback.
  if (req.payload.is_bytes) return arg_bool(req, key);
  const json& v = *req.payload.value;
  if (!v.is_object()) return fallback;
  auto it = v.find(std::string(key));
  if (it == v.end() || it->is_null()) return fallback;
  auto r = jr::read_bool(*it);
  if (!r) return Err{arg_error(key, req.cmd, r.error())};
  return r;
}

// ---- Outcome, Reply, Request ----

Outcome Outcome::success(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw.
  return {true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Outcome Outcome::failure(const std::string& message) {
  return {false, nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

struct Reply::Slot {
  std::mutex mu;
  Sink sink;
  bool done = false;
  // Runs when the last copy of the Reply goes, so a request dropped unanswered still gets a
  // failure.
  ~Slot() {
    if (!done && sink) sink(Outcome::failure("command ended without an answer"));
  }
};

Reply::Reply(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

void Reply::operator()(Outcome outcome) const {
  if (!slot_) return;
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(slot_->mu);
    if (slot_->done) return;
    slot_->done = true;
    // Moved out and called after unlocking, so the sink may use this Reply again; later answers
    // return at the done check.
    sink = std::move(slot_->sink);
  }
  if (sink) sink(std::move(outcome));
}

// True from the moment an answer is accepted, which can be before the sink has finished.
bool Reply::answered() const {
  if (!slot_) return false;
  std::lock_guard<std::mutex> lock(slot_->mu);
  return slot_->done;
}

Request make_request(std::optional<std::string> plugin, std::string cmd, const json& value, Reply reply) {
  Request r;
  r.plugin = std::move(plugin);
  r.cmd = std::move(cmd);
  // The request owns a shared copy of the JSON, so it can move to a worker after the caller's
  // value is gone.
  r.payload.value = std::make_shared<const json>(value);
  r.reply = std::move(reply);
  return r;
}

Request make_bytes_request(std::optional<std::string> plugin, std::string cmd, std::string bytes, Reply reply) {
  Request r;
  r.plugin = std::move(plugin);
  r.cmd = std::move(cmd);
  r.payload.is_bytes = true;
  r.payload.bytes = std::move(bytes);
  r.reply = std::move(reply);
  return r;
}

}  // namespace larko
