// One page call as the shell hands it to a dispatcher: the command's name,
// the plugin it is addressed to (none for the application's own commands),
// the payload (a JSON value, or raw bytes when the page sent a byte array),
// the calling window's label and the one-shot reply handle.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace larko {

// What a call answers: success with a JSON text, or failure with a JSON
// value (in this program always a string).
struct Outcome {
  bool ok = false;
  std::string json;  // JSON text of the result or of the error value

  static Outcome success(const nlohmann::json& value);
  static Outcome success_null() { return {true, "null"}; }
  // A failure carrying `message` as a JSON string.
  static Outcome failure(const std::string& message);
};

// Answers one call exactly once; copies share the one slot. A handle that is
// dropped without an answer fails the call, so a page promise never hangs.
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;
  Reply() = default;
  explicit Reply(Sink sink);
  void operator()(Outcome outcome) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct Payload {
  bool is_bytes = false;
  std::string bytes;                        // when is_bytes
  std::shared_ptr<const nlohmann::json> value;  // when !is_bytes (never null then)
};

struct Request {
  std::optional<std::string> plugin;
  std::string cmd;
  Payload payload;
  std::string window_label = "main";
  Reply reply;
};

// A request whose payload is `value` (tests and the bridge build these).
Request make_request(std::optional<std::string> plugin, std::string cmd, const nlohmann::json& value, Reply reply = {});
Request make_bytes_request(std::optional<std::string> plugin, std::string cmd, std::string bytes, Reply reply = {});

}  // namespace larko
