// SPDX-License-Identifier: GPL-3.0-or-later
// Pins a bench to a few of the machine's CPUs, to reproduce a smaller machine on a
// bigger one: everything it starts afterwards (threads, children, the servers they
// run) inherits the set.
#pragma once

#include <string>

namespace quorval::bench {

// Pins the calling thread (call it first in main, before any other thread or child
// exists) to `count` of the CPUs it may run on, the least busy ones over a short look
// at /proc/stat. Returns them as "3,7", or empty with the reason in *error.
std::string PinToCpus(int count, std::string* error);

}  // namespace quorval::bench
