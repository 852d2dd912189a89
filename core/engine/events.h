// SPDX-License-Identifier: GPL-3.0-or-later
// The WireGuard device's error messages, kept for the diagnostics text.
// One lock for the whole process guards every session's list, so recording
// never needs the session lock (the device reports errors while Start holds it).
#pragma once

#include <cstdarg>
#include <deque>
#include <mutex>
#include <string>

#include "lib/base/thread_annotations.h"

namespace quorval::engine {

inline constexpr size_t kMaxEvents = 16;

class EventList {
 public:
  // Appends text; only the newest kMaxEvents remain.
  void Note(std::string text);
  // The texts, oldest first, joined with "\n"; empty when there are none.
  std::string Joined() const;

 private:
  static std::mutex& Lock();  // the process-wide lock named above
  std::deque<std::string> texts_ GUARDED_BY(Lock());
};

// printf-style formatting of a device log message.
std::string FormatMessage(const char* format, va_list args);

}  // namespace quorval::engine
