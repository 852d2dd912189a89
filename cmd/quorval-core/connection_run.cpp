#include "cmd/quorval-core/connection_run.h"

namespace quorval::core {

Status RunConnection(const Context&, const std::string&, const StatusReporter&, const profile::Profile&) {
  return Fail("туннельный режим ещё не поддерживается этой сборкой");
}

}  // namespace quorval::core
