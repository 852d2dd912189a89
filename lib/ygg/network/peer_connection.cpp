// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/peer_connection.h"

#include <vector>

#include "lib/base/wake_batch.h"

namespace quorval::ygg::network {
namespace {

// A write batch stops growing past this size (one large write per wakeup).
constexpr size_t kBatchBytes = 128 * 1024;
// Direct frames are small; even replaying a full info table to a new link
// stays far below this, so a backlog this large means the peer stopped reading.
constexpr size_t kDirectBacklogBytes = 8 << 20;

bool IsKeepAliveType(FrameType t) { return t == FrameType::kKeepAlive || t == FrameType::kDummy; }

}  // namespace

PeerConnection::PeerConnection(const PublicKey& key, ByteStream& stream, uint8_t priority, uint64_t order,
                               size_t max_message, std::shared_ptr<std::atomic<uint64_t>> dropped)
    : key_(key),
      stream_(stream),
      priority_(priority),
      order_(order),
      max_message_(max_message),
      dropped_(dropped ? std::move(dropped) : std::make_shared<std::atomic<uint64_t>>(0)),
      queued_(max_message) {}

void PeerConnection::SendDirect(Packet frame, FrameType type) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  direct_bytes_ += frame.size();
  direct_.emplace_back(std::move(frame), type);
  if (direct_bytes_ > kDirectBacklogBytes) {
    lock.unlock();
    Stop(Error("ironwood: peer is not reading"));
    return;
  }
  WakeWriter(lock);
}

void PeerConnection::SendQueued(Packet frame, const PublicKey& source, const PublicKey& dest) {
  // The limit applies to type + body; with the prefix that is exactly this bound.
  if (frame.size() > max_message_ + UvarintSize(max_message_)) return;
  std::unique_lock lock(mu_);
  if (stopping_) return;
  const size_t size = frame.size();
  if (size_t n = queued_.Push(source, dest, std::move(frame), size); n > 0) {
    dropped_->fetch_add(n, std::memory_order_relaxed);
  }
  WakeWriter(lock);
}

void PeerConnection::WaitForRoom(size_t bytes, int64_t until_ns) {
  std::unique_lock lock(mu_);
  const auto full = [&] { return !stopping_ && queued_.bytes() + bytes > max_message_; };
  if (!full()) return;
  const int64_t wait = until_ns - NowNs();
  if (wait <= 0) return;
  // The writer that makes room may be asleep with its wake put off by this very thread.
  lock.unlock();
  WakeBatch::Flush();
  lock.lock();
  if (!full()) return;
  ++room_waiters_;
  room_cv_.wait_for(lock, std::chrono::nanoseconds(wait), [&] { return !full(); });
  --room_waiters_;
}

void PeerConnection::WakeWriter(std::unique_lock<std::mutex>& lock) {
  // Only the first frame after the writer went to sleep wakes it; the flag is
  // cleared here so frames queued before it runs do not signal again. The
  // signal follows the unlock so the writer does not wake into a held mutex.
  if (!writer_waiting_) return;
  writer_waiting_ = false;
  lock.unlock();
  // Once per batch the sending thread hands over (see WakeBatch).
  WakeBatch::Wake(this, weak_from_this(), [](void* self) { static_cast<PeerConnection*>(self)->cv_.notify_one(); });
}

void PeerConnection::NoteReceived(FrameType type, size_t bytes) {
  rx_.fetch_add(bytes, std::memory_order_relaxed);
  if (deadline_ns_.load(std::memory_order_relaxed) != 0) deadline_ns_.store(0, std::memory_order_relaxed);
  if (IsKeepAliveType(type)) return;
  // The peer expects an answer within its timeout: schedule a keepalive unless one is pending.
  if (keepalive_ns_.load(std::memory_order_relaxed) == 0) {
    int64_t expected = 0;
    keepalive_ns_.compare_exchange_strong(expected, CoarseNowNs() + kKeepAliveDelayNs, std::memory_order_relaxed);
  }
}

bool PeerConnection::CheckTimers(int64_t now_ns) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
  }
  int64_t deadline = deadline_ns_.load(std::memory_order_relaxed);
  if (deadline != 0 && now_ns >= deadline) {
    Stop(Error("ironwood: peer timed out"));
    return false;
  }
  int64_t keepalive = keepalive_ns_.load(std::memory_order_relaxed);
  if (keepalive != 0 && now_ns >= keepalive &&
      keepalive_ns_.compare_exchange_strong(keepalive, 0, std::memory_order_relaxed)) {
    static constexpr uint8_t kFrame[] = {0x01, static_cast<uint8_t>(FrameType::kKeepAlive)};
    SendDirect(Packet::Copy(kFrame), FrameType::kKeepAlive);
  }
  return true;
}

void PeerConnection::WriteBatch(std::unique_lock<std::mutex>& lock) {
  // Frames leave the queues under the lock and go to the stream without it, as
  // one write of all their buffers.
  thread_local std::vector<Packet> frames;
  thread_local std::vector<std::span<const uint8_t>> parts;
  bool expects_answer = false;
  size_t bytes = 0;
  while (!direct_.empty()) {
    auto& [frame, type] = direct_.front();
    expects_answer |= !IsKeepAliveType(type);
    bytes += frame.size();
    frames.push_back(std::move(frame));
    direct_.pop_front();
  }
  direct_bytes_ = 0;
  Packet p;
  while (bytes < kBatchBytes && queued_.Pop(p)) {
    bytes += p.size();
    frames.push_back(std::move(p));
    expects_answer = true;
  }
  if (room_waiters_ > 0) room_cv_.notify_all();
  // Anything sent makes a pending keepalive unnecessary; a non-keepalive
  // frame arms the read deadline unless it is already armed.
  keepalive_ns_.store(0, std::memory_order_relaxed);
  if (expects_answer && deadline_ns_.load(std::memory_order_relaxed) == 0) {
    deadline_ns_.store(CoarseNowNs() + kPeerTimeoutNs, std::memory_order_relaxed);
  }
  lock.unlock();
  parts.clear();
  for (const Packet& f : frames) parts.push_back(f.span());
  Status st = stream_.WriteParts(parts);
  parts.clear();
  frames.clear();
  tx_.fetch_add(bytes, std::memory_order_relaxed);
  lock.lock();
  if (!st && !stopping_) {
    failure_ = Error::Wrap("ironwood: write: ", st.error());
    stopping_ = true;
  }
}

void PeerConnection::RunWriter() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!direct_.empty() || !queued_.empty()) {
      WriteBatch(lock);
      continue;
    }
    // Re-armed on every wait: a producer clears the flag when it signals.
    while (!stopping_ && direct_.empty() && queued_.empty()) {
      writer_waiting_ = true;
      cv_.wait(lock);
    }
    writer_waiting_ = false;
  }
  direct_.clear();
  queued_.Clear();
  lock.unlock();
  CloseStream();
}

void PeerConnection::Stop(std::optional<Error> reason) {
  {
    std::lock_guard lock(mu_);
    if (reason && !failure_) failure_ = std::move(reason);
    stopping_ = true;
    cv_.notify_all();
    room_cv_.notify_all();
  }
  CloseStream();
}

void PeerConnection::CloseStream() {
  std::lock_guard lock(stream_mu_);
  if (stream_attached_) stream_.Close();
}

void PeerConnection::DetachStream() {
  std::lock_guard lock(stream_mu_);
  stream_attached_ = false;
}

std::optional<Error> PeerConnection::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace quorval::ygg::network
