// The peer-list check that NewNode applies before anything else.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quorval::overlay {

// The profile's own peer-list rules; the message is passed on unchanged.
Status checkPeers(const std::vector<std::string>& peers);

}  // namespace quorval::overlay
