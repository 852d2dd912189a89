// SPDX-License-Identifier: GPL-3.0-or-later
#include "cmd/quorval-core/serve.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "cmd/quorval-core/dispatch.h"
#include "cmd/quorval-core/handoff.h"
#include "cmd/quorval-core/output.h"
#include "core/store/store.h"
#include "lib/base/context.h"
#include "lib/base/line_reader.h"
#include "lib/base/wipe.h"

namespace quorval::core {
namespace {

Status ServeWith(std::optional<provision::Scripts> scripts) {
  auto loaded = store::Load();
  if (!loaded) return std::unexpected(loaded.error());
  // Creates the files on the first run and re-encrypts under a fresh nonce on every start.
  if (auto st = store::Save(*loaded); !st) return st;

  Context service = Context::WithCancel(Context::Background());
  Handoff lines;
  std::optional<Error> read_error;
  std::thread reader([&] {
    LineReader in(STDIN_FILENO, 4096, kMaxRequestLine);
    for (;;) {
      auto line = in.Next();
      if (!line) {
        if (!line.error().Is(ErrorKind::kEndOfFile)) read_error = line.error();
        service.Cancel();
        lines.Close();
        return;
      }
      // The reader reuses its buffer: hand over a copy.
      if (!lines.Put(std::string(*line))) {
        lines.Close();
        return;
      }
    }
  });

  Dispatcher dispatcher(std::move(*loaded), service, std::move(scripts));
  while (auto line = lines.Take()) {
    std::string answer = dispatcher.Handle(*line);  // a vpn answer holds the profile and the seed
    Wipe(*line);
    Send(answer);
    Wipe(answer);
  }
  service.Cancel();
  reader.join();
  if (read_error) return std::unexpected(*read_error);
  return Ok();
}

}  // namespace

Status Serve() { return ServeWith(std::nullopt); }

Status Serve(const provision::Scripts& scripts) { return ServeWith(scripts); }

}  // namespace quorval::core
