// SPDX-License-Identifier: GPL-3.0-or-later
// Serves a device's UAPI on /var/run/wireguard/<name>.sock, the protocol the
// `wg` tool speaks to user-space implementations.
#pragma once

#include <string>
#include <thread>

#include "lib/wireguard/device.h"

namespace quorval::wireguard::testing {

class UapiSocket {
 public:
  UapiSocket(Device& device, std::string name);
  ~UapiSocket();
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  void Serve();
  void Handle(int conn);

  Device& device_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace quorval::wireguard::testing
