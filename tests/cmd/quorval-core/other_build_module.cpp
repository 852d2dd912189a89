// SPDX-License-Identifier: GPL-3.0-or-later
// A network module as another build of quorval-core would leave it: the entry is there, the
// build differs, and nothing else of its table may be touched.
#include "cmd/quorval-core/network_module.h"

extern "C" __attribute__((visibility("default"))) const quorval::core::NetworkOps* QuorvalNetworkOps() {
  static const quorval::core::NetworkOps kOther{"0.0.0-other", nullptr, nullptr, nullptr, nullptr,
                                                nullptr,       nullptr, nullptr, nullptr};
  return &kOther;
}
