// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/proto.h"

#include <algorithm>
#include <map>

#include "lib/base/hex.h"
#include "lib/base/json.h"

namespace quorval::ygg {
namespace {

enum : uint8_t { kProtoDummy = 0, kNodeInfoRequest = 1, kNodeInfoResponse = 2, kProtoDebug = 255 };
enum : uint8_t {
  kDebugDummy = 0,
  kGetSelfRequest,
  kGetSelfResponse,
  kGetPeersRequest,
  kGetPeersResponse,
  kGetTreeRequest,
  kGetTreeResponse,
};

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

Result<std::string> BuildNodeInfo(const std::string& configured_json, bool privacy) {
  auto parsed = json::Parse(configured_json.empty() ? "{}" : configured_json);
  if (!parsed || parsed->kind != json::Value::Kind::kObject) return Fail("NodeInfo must be a JSON object");
  // Members sorted by name, a repeated one keeping its last value, as the reference encodes a map.
  std::map<std::string, json::Value> info;
  for (auto& [key, value] : parsed->members) info[key] = std::move(value);
  if (!privacy) {
    auto text = [](std::string s) {
      return json::Value{json::Value::Kind::kString, false, std::move(s), {}, {}};
    };
    info["buildname"] = text("quorval");
    info["buildversion"] = text("0.1.0");
    info["buildplatform"] = text("linux");
    info["buildarch"] = text(BuildArch());
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : info) w.Key(key).Value(value);
  w.EndObject();
  std::string out = w.Take();
  if (out.size() > kMaxNodeInfoSize) return Fail("NodeInfo exceeds max length of 16384 bytes");
  return out;
}

Proto::Proto(PublicKey self, std::string node_info, Hooks hooks)
    : self_(self), node_info_(std::move(node_info)), hooks_(std::move(hooks)) {}

void Proto::SendDebug(const PublicKey& to, uint8_t type, std::span<const uint8_t> data) {
  std::vector<uint8_t> msg{kPayloadProto, kProtoDebug, type};
  msg.insert(msg.end(), data.begin(), data.end());
  hooks_.send(to, msg);
}

std::vector<uint8_t> Proto::KeyList(const std::vector<PublicKey>& keys) const {
  constexpr size_t kOverhead = 2;  // debug type and response type
  const uint64_t mtu = hooks_.mtu();
  std::vector<uint8_t> out;
  for (const auto& k : keys) {
    if (out.size() + k.size() + kOverhead > mtu) break;
    out.insert(out.end(), k.begin(), k.end());
  }
  return out;
}

void Proto::Handle(const PublicKey& from, std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  switch (msg[0]) {
    case kNodeInfoRequest: {
      std::vector<uint8_t> res{kPayloadProto, kNodeInfoResponse};
      res.insert(res.end(), node_info_.begin(), node_info_.end());
      hooks_.send(from, res);
      return;
    }
    case kNodeInfoResponse: {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(from);
      if (it == waiting_.end()) return;
      for (std::string* out : it->second) out->assign(msg.begin() + 1, msg.end());
      waiting_.erase(it);
      cv_.notify_all();
      return;
    }
    case kProtoDebug:
      break;
    default:
      return;
  }
  if (msg.size() < 2) return;
  switch (msg[1]) {
    case kGetSelfRequest: {
      json::Writer self;
      self.BeginObject()
          .Key("key")
          .String(HexEncode(self_))
          .Key("routing_entries")
          .String(std::to_string(hooks_.tree_keys().size()))
          .EndObject();
      std::string text = self.Take();
      SendDebug(from, kGetSelfResponse,
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      return;
    }
    case kGetPeersRequest:
      SendDebug(from, kGetPeersResponse, KeyList(hooks_.peer_keys()));
      return;
    case kGetTreeRequest:
      SendDebug(from, kGetTreeResponse, KeyList(hooks_.tree_keys()));
      return;
    default:
      return;  // answers to queries we never send, and dummies
  }
}

Result<std::string> Proto::RequestNodeInfo(const PublicKey& key, std::chrono::milliseconds timeout) {
  std::string answer;
  bool answered = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::Closed());
    waiting_[key].push_back(&answer);
  }
  const uint8_t req[] = {kPayloadProto, kNodeInfoRequest};
  hooks_.send(key, req);
  std::unique_lock lock(mu_);
  auto pending = [&] {
    auto it = waiting_.find(key);
    return it != waiting_.end() &&
           std::find(it->second.begin(), it->second.end(), &answer) != it->second.end();
  };
  cv_.wait_for(lock, timeout, [&] { return closed_ || !pending(); });
  answered = !pending();
  if (!answered) {
    auto& list = waiting_[key];
    std::erase(list, &answer);
    if (list.empty()) waiting_.erase(key);
    return Fail(closed_ ? Error::Closed()
                        : Error("timed out waiting for response", ErrorKind::kDeadlineExceeded));
  }
  return answer;
}

void Proto::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace quorval::ygg
