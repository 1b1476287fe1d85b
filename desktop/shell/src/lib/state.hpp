// Application-wide state looked up by type: one value per type, owned by the
// store for the life of the application.
#pragma once
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace larko {

class StateStore {
 public:
  // Makes `value` the state for T; false (and nothing changes) when state of
  // that type is already present.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    if (it == map_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <typename T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace larko
