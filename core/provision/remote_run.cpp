// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/remote_run.h"

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/wipe.h"

namespace quorval::provision {
namespace {

using namespace std::chrono_literals;

// How long one read waits before looking at the context again.
constexpr auto kReadSlice = 250ms;

}  // namespace

Status RunRemote(const Context& ctx, Client& client, RemoteCommand& remote, OutputReader& reader,
                 std::string_view not_finished) {
  auto opened = client.NewSession();
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<Channel> channel = std::move(*opened);
  struct CloseChannel {
    Channel& channel;
    ~CloseChannel() { channel.Close(); }
  } close_channel{*channel};
  if (auto st = channel->Exec(remote.command); !st) return st;
  // A command that ends early (sudo refusing, say) may stop reading its input;
  // how it ended decides, and a failed write counts only if it ended well.
  Status written = channel->Write(remote.stdin_text);
  if (written) written = channel->CloseStdin();
  Wipe(remote.stdin_text);

  std::string buf(16384, '\0');
  for (;;) {
    bool eof = false;
    auto n = channel->Read(buf, kReadSlice, &eof);
    // A lost connection ends the output like its end does; the command's own end decides below.
    if (!n || eof) break;
    if (*n == 0) continue;
    if (auto st = reader.Feed(std::string_view(buf.data(), *n)); !st) return st;
  }
  if (auto st = reader.Finish(); !st) return st;
  if (auto st = channel->Wait(); !st) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(std::string(not_finished));
  }
  return written;
}

}  // namespace quorval::provision
