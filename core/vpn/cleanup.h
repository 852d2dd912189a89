// SPDX-License-Identifier: GPL-3.0-or-later
// The run's clean-up list: undo actions registered right after each change,
// run newest first on every way out. Undo actions never fail the run.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace quorval::vpn {

class Cleanup {
 public:
  Cleanup() = default;
  ~Cleanup() { Run(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void Add(std::function<void()> undo) { undo_.push_back(std::move(undo)); }

  // Runs every registered action, newest first, and forgets them.
  void Run() {
    while (!undo_.empty()) {
      auto fn = std::move(undo_.back());
      undo_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> undo_;
};

}  // namespace quorval::vpn
