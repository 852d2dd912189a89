// Node::Create on the routing core (built only when the routing core is present).
#include "lib/ygg/network.h"
#include "lib/ygg/node_core.h"

namespace quorval::ygg {

Result<std::unique_ptr<Node>> Node::Create(const NodeConfig& config, const NodeOptions& options) {
  return CreateNode(config, options, [](NetworkConfig nc) { return Network::Create(std::move(nc)); });
}

}  // namespace quorval::ygg
