#include "core/overlay/pipe_state.h"

#include <cinttypes>
#include <cstdio>

namespace quorval::overlay {

bool PipeState::Write(std::span<const uint8_t> packet) {
  if (out_failed()) return false;
  Result<size_t> n = rw_->Write(packet);
  if (!n || *n < packet.size()) {
    // Only the first failure is kept: the ones racing it say nothing new.
    if (!out_failed_.exchange(true)) RememberError("write", n ? Error::ShortWrite() : n.error());
    return false;
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void PipeState::RememberError(std::string_view direction, const Error& err) {
  if (closing_.Done()) return;  // errors caused by Close itself stay out of the diagnostics
  std::lock_guard lock(errors_mu_);
  last_error_ = std::string(direction) + ": " + err.text();
}

std::string PipeState::Diagnostics() const {
  std::string last;
  {
    std::lock_guard lock(errors_mu_);
    last = last_error_;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "packets in=%" PRIu64 " out=%" PRIu64 "; error=", received_.load(),
                sent_.load());
  return buf + last;
}

}  // namespace quorval::overlay
