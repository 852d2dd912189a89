// SPDX-License-Identifier: GPL-3.0-or-later
// The channel between the privileged run and its engine process: a
// SOCK_SEQPACKET socket pair, one JSON object per message, with at most one
// descriptor riding along (SCM_RIGHTS).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quorval::vpn {

// The largest message either side accepts; the start message with a full profile fits.
inline constexpr size_t kMaxChannelMessage = 256 * 1024;

struct ChannelMessage {
  json::Value value;  // an object
  int fd = -1;        // a received descriptor, owned by the receiver
  ~ChannelMessage();
  ChannelMessage() = default;
  ChannelMessage(ChannelMessage&& other) noexcept;
  ChannelMessage& operator=(ChannelMessage&&) = delete;
  // Hands the descriptor over; -1 when none came.
  int TakeFd();
  // A member's text (strings and numbers); empty when absent.
  std::string Text(std::string_view key) const;
};

// Sends one message, with `fd` attached unless it is -1. Safe from several threads.
Status SendMessage(int sock, std::string_view json_object, int fd = -1);

// Waits for the next message. EndOfFile when the peer has gone. Descriptors beyond
// the first, and messages that are not a JSON object, are refused.
Result<ChannelMessage> ReceiveMessage(int sock);

// A socket pair for the channel (close-on-exec), sized for kMaxChannelMessage.
Status ChannelPair(int out[2]);

}  // namespace quorval::vpn
