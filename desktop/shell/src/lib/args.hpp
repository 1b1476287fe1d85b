// Reading a command's named arguments from its request, with the shell's
// argument error:
//   "invalid args `{key}` for command `{name}`: {cause}"
// where {cause} is the fetch's text ("command {name} missing required key
// {key}", "command {name} expected a value for key {key} but the IPC call
// used a bytes payload") or the JSON reader's message.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json_reader.hpp"
#include "lib/request.hpp"

namespace larko {

std::string arg_error(std::string_view key, std::string_view name, std::string_view cause);

// The value under `key`, or the complete argument error. An argument object
// that is not a JSON object has no keys.
Result<const nlohmann::json*> arg_value(const Request& req, std::string_view key);

Result<std::string> arg_string(const Request& req, std::string_view key);
Result<bool> arg_bool(const Request& req, std::string_view key);
Result<int64_t> arg_i64(const Request& req, std::string_view key);
Result<uint64_t> arg_u64(const Request& req, std::string_view key);
// An optional argument: absent or null gives `fallback`.
Result<bool> arg_opt_bool(const Request& req, std::string_view key, bool fallback);

// Runs a value rule on the argument under `key` and wraps its message.
template <typename F>
auto arg_with(const Request& req, std::string_view key, F rule) -> decltype(rule(std::declval<const nlohmann::json&>())) {
  auto v = arg_value(req, key);
  if (!v) return Err{v.error()};
  auto r = rule(**v);
  if (!r) return Err{arg_error(key, req.cmd, r.error())};
  return r;
}

}  // namespace larko
