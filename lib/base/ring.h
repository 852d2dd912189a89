// SPDX-License-Identifier: GPL-3.0-or-later
// A first-in first-out queue on one circular array that keeps its capacity: once
// it has grown to the depth a data path needs, pushing and popping allocate
// nothing (std::deque allocates and frees a node every few elements).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorval {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return slots_.size(); }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  void push_back(T value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
    ++size_;
  }

  // Leaves a default value behind, so whatever the element held goes now.
  void pop_front() {
    slots_[head_] = T();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

  void clear() {
    while (!empty()) pop_front();
  }

 private:
  // Doubles the array (a power of two, so positions wrap with a mask), oldest first.
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace quorval
