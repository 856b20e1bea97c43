#pragma once
// PersistentVector<T>: an immutable-by-sharing sequence. Copying is O(1) and
// copies share every node; push_back costs O(1) amortised (a 32-way trie with
// a tail) and never writes a node that another copy can reach, so copies may
// grow apart independently and be read from other threads meanwhile. Indexing
// walks at most a few levels (log32 of the size).

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kelvarn::core {

template <class T>
class PersistentVector {
  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kWidth = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

  struct Node {
    virtual ~Node() = default;
  };
  struct Leaf final : Node {
    std::array<T, kWidth> items{};
  };
  struct Inner final : Node {
    std::array<std::shared_ptr<Node>, kWidth> children{};
  };

 public:
  PersistentVector() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](std::size_t i) const { return leaf_items(i)[i & kMask]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // The last position below `to` whose item satisfies `pred`, searching from
  // `to` towards the front a leaf at a time; nothing when none does.
  template <class Pred>
  std::optional<std::size_t> find_last_before(std::size_t to, Pred&& pred) const {
    assert(to <= size_);
    std::size_t i = to;
    while (i > 0) {
      const std::size_t base = (i - 1) & ~kMask;
      const std::array<T, kWidth>& items = leaf_items(i - 1);
      for (; i > base; --i) {
        if (pred(items[i - 1 - base])) return i - 1;
      }
    }
    return std::nullopt;
  }

  // Calls f(item) for the items at positions [from, to), in order, walking
  // from the root once per leaf of 32 items rather than once per item.
  template <class F>
  void for_each_in(std::size_t from, std::size_t to, F&& f) const {
    assert(from <= to && to <= size_);
    std::size_t i = from;
    while (i < to) {
      const std::size_t base = i & ~kMask;
      const std::array<T, kWidth>& items = leaf_items(i);
      const std::size_t end = to < base + kWidth ? to : base + kWidth;
      for (; i < end; ++i) f(items[i - base]);
    }
  }

  void push_back(T value) {
    const std::size_t in_tail = size_ - tail_offset();
    if (tail_ && in_tail < kWidth) {
      // A tail that another copy shares is copied before it is written.
      if (tail_.use_count() != 1) {
        auto copy = std::make_shared<Leaf>();
        for (std::size_t k = 0; k < in_tail; ++k) copy->items[k] = tail_->items[k];
        tail_ = std::move(copy);
      }
      tail_->items[in_tail] = std::move(value);
      ++size_;
      return;
    }
    if (tail_) push_tail_into_trie();
    tail_ = std::make_shared<Leaf>();
    tail_->items[0] = std::move(value);
    ++size_;
  }

  // Forward iteration in index order.
  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const PersistentVector* v, std::size_t i) : v_(v), i_(i) {}
    const T& operator*() const { return (*v_)[i_]; }
    const T* operator->() const { return &(*v_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const PersistentVector* v_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::size_t tail_offset() const { return size_ == 0 ? 0 : ((size_ - 1) & ~kMask); }

  // The leaf holding position `i`; tail and trie leaves both start at a
  // multiple of 32.
  const std::array<T, kWidth>& leaf_items(std::size_t i) const {
    assert(i < size_);
    if (i >= tail_offset()) return tail_->items;
    const Node* node = root_.get();
    for (unsigned level = shift_; level > 0; level -= kBits) {
      node = static_cast<const Inner*>(node)->children[(i >> level) & kMask].get();
    }
    return static_cast<const Leaf*>(node)->items;
  }

  // Moves the full tail into the trie, copying the path to it where shared.
  void push_tail_into_trie() {
    const std::size_t index = size_ - 1;  // any index of the full tail
    if (!root_) {
      root_ = tail_;
      shift_ = 0;
      return;
    }
    // The trie is full at this height: grow a new root above it.
    if ((tail_offset() >> kBits) >= (std::size_t{1} << shift_)) {
      auto top = std::make_shared<Inner>();
      top->children[0] = std::move(root_);
      top->children[1] = new_path(shift_, tail_);
      root_ = std::move(top);
      shift_ += kBits;
      return;
    }
    root_ = push_into(root_, shift_, index, tail_);
  }

  static std::shared_ptr<Node> new_path(unsigned level, std::shared_ptr<Leaf> leaf) {
    if (level == 0) return leaf;
    auto inner = std::make_shared<Inner>();
    inner->children[0] = new_path(level - kBits, std::move(leaf));
    return inner;
  }

  static std::shared_ptr<Node> push_into(const std::shared_ptr<Node>& node, unsigned level,
                                         std::size_t index, std::shared_ptr<Leaf> leaf) {
    // level > 0 here: node is inner.
    const auto* inner = static_cast<const Inner*>(node.get());
    auto copy = std::make_shared<Inner>(*inner);
    const std::size_t slot = (index >> level) & kMask;
    if (level == kBits) {
      copy->children[slot] = std::move(leaf);
    } else if (copy->children[slot]) {
      copy->children[slot] = push_into(copy->children[slot], level - kBits, index, std::move(leaf));
    } else {
      copy->children[slot] = new_path(level - kBits, std::move(leaf));
    }
    return copy;
  }

  std::shared_ptr<Node> root_;  // holds every full leaf before the tail
  std::shared_ptr<Leaf> tail_;  // the last, possibly partial, leaf
  std::size_t size_ = 0;
  unsigned shift_ = 0;  // bits consumed above the leaves
};

}  // namespace kelvarn::core
