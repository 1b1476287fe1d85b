// Errors as values. An Err is either "no error" (the default) or a message
// with an optional identity tag; sentinel errors (store::ErrNoRows, ...) are
// compared by tag, never by text, and keep their tag when wrapped with a prefix.
#pragma once
#include <string>
#include <utility>

namespace pelnik {

class Err {
 public:
  Err() = default;
  explicit Err(std::string msg, const void* tag = nullptr)
      : failed_(true), msg_(std::move(msg)), tag_(tag) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when this is an error
  const std::string& message() const { return msg_; }

  // Same identity as the sentinel `s` (which must carry a tag).
  bool Is(const Err& s) const { return failed_ && s.tag_ != nullptr && tag_ == s.tag_; }

  // "prefix" + message, keeping the identity (like Go's %w).
  Err Wrap(const std::string& prefix) const {
    if (!failed_) return *this;
    return Err(prefix + msg_, tag_);
  }

 private:
  bool failed_ = false;
  std::string msg_;
  const void* tag_ = nullptr;
};

// Defines a sentinel error with a stable identity.
inline Err MakeSentinel(const char* text, const void* tag) { return Err(text, tag); }

}  // namespace pelnik
