// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a function when the scope ends: Defer wipe{[&] { Wipe(secret); }};
#pragma once

namespace quorval {

template <typename Fn>
struct Defer {
  Fn fn;
  ~Defer() { fn(); }
};
template <typename Fn>
Defer(Fn) -> Defer<Fn>;

}  // namespace quorval
