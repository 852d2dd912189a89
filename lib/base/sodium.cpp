#include "lib/base/sodium.h"

#include <sodium.h>

namespace quorval {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace quorval
