#pragma once
// FlatMap<V>: a map from text kept in ascending byte order of its keys, held
// as one sorted vector. It is a quarter of the size of a node-based map and
// allocates nothing while empty, which matters for the metadata that every
// entry carries and that is almost always empty or tiny.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarn::core {

template <class V>
class FlatMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  // A key given twice keeps its later value.
  FlatMap(std::initializer_list<value_type> pairs) {
    for (const auto& p : pairs) insert_or_assign(p.first, p.second);
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  const_iterator find(std::string_view key) const {
    auto it = lower(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != items_.end(); }
  const V* get(std::string_view key) const {
    auto it = find(key);
    return it == items_.end() ? nullptr : &it->second;
  }

  // Inserts when the key is absent; returns whether it did.
  template <class K, class U>
  bool emplace(K&& key, U&& value) {
    auto it = lower(key);
    if (it != items_.end() && it->first == key) return false;
    items_.emplace(it, std::string(std::forward<K>(key)), V(std::forward<U>(value)));
    return true;
  }
  template <class K, class U>
  void insert_or_assign(K&& key, U&& value) {
    auto it = lower(key);
    if (it != items_.end() && it->first == key) {
      items_[static_cast<std::size_t>(it - items_.begin())].second = V(std::forward<U>(value));
    } else {
      items_.emplace(it, std::string(std::forward<K>(key)), V(std::forward<U>(value)));
    }
  }
  V& operator[](std::string_view key) {
    auto it = lower(key);
    const auto pos = static_cast<std::size_t>(it - items_.begin());
    if (it == items_.end() || it->first != key) items_.emplace(it, std::string(key), V{});
    return items_[pos].second;
  }

  friend bool operator==(const FlatMap&, const FlatMap&) = default;

 private:
  const_iterator lower(std::string_view key) const {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& p, std::string_view k) { return p.first < k; });
  }
  std::vector<value_type> items_;
};

}  // namespace kelvarn::core
