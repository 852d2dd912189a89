// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/sodium.h"

#include <sodium.h>

namespace quorval {

bool SodiumReady() {
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}

}  // namespace quorval
