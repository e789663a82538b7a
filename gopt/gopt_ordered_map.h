// A hash map that iterates in insertion order, so that walks over it give the same result in
// every run: look-ups go through the hash index, iteration through the entry list.
#pragma once

#include <stddef.h>

#include <deque>
#include <unordered_map>
#include <utility>

namespace gopt {

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using iterator = typename std::deque<Entry>::iterator;
  using const_iterator = typename std::deque<Entry>::const_iterator;

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }
  // Inserts at the end; an existing entry is kept. The second member tells whether it was new.
  std::pair<V*, bool> insert(const K& key, V value) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (!added) return {&entries_[it->second].second, false};
    entries_.emplace_back(key, std::move(value));
    return {&entries_.back().second, true};
  }
  // Removes the newest entry (a registration undone).
  void popBack() {
    if (entries_.empty()) return;
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  void clear() {
    index_.clear();
    entries_.clear();
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::unordered_map<K, size_t> index_;
  std::deque<Entry> entries_;  // references stay valid while entries are added
};

}  // namespace gopt
