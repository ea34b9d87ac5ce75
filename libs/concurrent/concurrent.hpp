#pragma once
// Small concurrent containers shared by background tasks and routes: one lock each, and walks
// over a snapshot, so that no caller runs under another's lock.
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qarn::concurrent {

template <class K, class V>
class Map {
 public:
  void store(const K& key, V value) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }
  std::optional<V> load_and_delete(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    map_.erase(it);
    return v;
  }
  // Stores the value and gives the one it replaces.
  std::optional<V> exchange(const K& key, const V& value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, value);
  }
  std::optional<V> load(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Every value at one moment, in no particular order.
  std::vector<V> values() const {
    std::lock_guard lock(mutex_);
    std::vector<V> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V> map_;
};

template <class K>
class Set {
 public:
  bool insert(const K& key) {
    std::lock_guard lock(mutex_);
    return set_.insert(key).second;
  }
  bool contains(const K& key) const {
    std::lock_guard lock(mutex_);
    return set_.contains(key);
  }
  void erase(const K& key) {
    std::lock_guard lock(mutex_);
    set_.erase(key);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<K> set_;
};

}  // namespace qarn::concurrent
