// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/events.h"

#include <cstdio>
#include <mutex>

namespace quorval::engine {
std::mutex& EventList::Lock() {
  static std::mutex mu;
  return mu;
}

void EventList::Note(std::string text) {
  std::lock_guard lock(Lock());
  texts_.push_back(std::move(text));
  while (texts_.size() > kMaxEvents) texts_.pop_front();
}

std::string EventList::Joined() const {
  std::lock_guard lock(Lock());
  std::string out;
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts_[i];
  }
  return out;
}

std::string FormatMessage(const char* format, va_list args) {
  if (format == nullptr) return {};
  char small[256];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return format;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    return std::string(small, n);
  }
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

}  // namespace quorval::engine
