// SPDX-License-Identifier: GPL-3.0-or-later
// Process-wide lwIP: started once, shared by every stack of the process (one at a
// time), and the helpers that every user of its core API needs.
#pragma once

#include <string>

#include "lib/base/thread_annotations.h"

extern "C" {
#include "lwip/err.h"
#include "lwip/tcpip.h"
}

namespace quorval::overlay::lwip {

// Starts the tcpip thread on first use and waits until it is ready. The random
// generator that lwIP draws ports from is seeded from the secure source first.
void EnsureStarted();

// lwIP's core lock as the thread-safety analysis names it; the lock itself is lwIP's.
class CAPABILITY("mutex") CoreMutex {};
inline CoreMutex core_mutex;

// Holds lwIP's core lock. Core functions (netif_*, tcp_*, udp_*) need it on any
// thread but the tcpip thread's own callbacks, which run with it held already.
class SCOPED_CAPABILITY CoreLock {
 public:
  CoreLock() ACQUIRE(core_mutex) { LOCK_TCPIP_CORE(); }
  ~CoreLock() RELEASE() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Where lwIP calls us with the core lock held (its callbacks, the tcpip thread): says so
// to the analysis.
inline void AssertCoreLocked() ASSERT_CAPABILITY(core_mutex) {}

// Waits until every message queued to the tcpip thread before this call has run.
void Barrier();

// A short English text for an lwIP error code, in the words of the socket layer.
std::string ErrText(err_t err);

}  // namespace quorval::overlay::lwip
