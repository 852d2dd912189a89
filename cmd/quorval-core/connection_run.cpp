#include "cmd/quorval-core/connection_run.h"

namespace quorval::core {

Status RunConnection(const Context&, const std::string&, const StatusReporter&, const profile::Profile& p) {
  if (auto st = p.Validate(); !st) return st;
  return Fail("туннельный режим ещё не поддерживается этой сборкой");
}

}  // namespace quorval::core
