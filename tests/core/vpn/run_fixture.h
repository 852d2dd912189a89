// SPDX-License-Identifier: GPL-3.0-or-later
// A client sandbox in the tunnel lab: the ISP between client, server and
// internet, the overlay peer and a WireGuard server on the server, and the
// privileged core started inside the client's private /etc and /run.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/profile/profile.h"
#include "lib/base/hex.h"
#include "lib/base/json.h"
#include "lib/base/random.h"
#include "tests/core/vpn/sandbox.h"
#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

namespace quorval::testing {

struct VpnEvent {
  std::string text;
  bool connected = false;
  std::string diagnostics;
  std::string error;  // set for an "error" event
};

inline std::optional<VpnEvent> ParseEvent(const std::string& line) {
  auto v = json::Parse(line);
  if (!v || v->kind != json::Value::Kind::kObject) return std::nullopt;
  VpnEvent e;
  for (const auto& [k, val] : v->members) {
    if (k == "text") e.text = val.text;
    if (k == "diagnostics") e.diagnostics = val.text;
    if (k == "connected") e.connected = val.boolean;
    if (k == "error") e.error = val.text;
  }
  return e;
}

inline std::string CoreBinary() { return std::string(QUORVAL_BINARY_DIR) + "/stage/libexec/quorval-core"; }

// The resolver file every client sandbox starts with: nothing answers there, so
// an unknown name fails at once.
inline constexpr char kClientResolver[] = "nameserver 127.0.0.1\n";

class VpnLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (access(CoreBinary().c_str(), X_OK) != 0) FAIL() << "quorval-core is not built";
    lab_ = std::make_unique<Lab>("vr");
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    ASSERT_TRUE(StartOverlayPeer()) << lab_->error();
    ASSERT_TRUE(StartServerWireGuard()) << lab_->error();
    ASSERT_TRUE(lab_->StartInternetEcho()) << lab_->error();
    sandbox_ = std::make_unique<Sandbox>(lab_->client());
    ASSERT_TRUE(sandbox_->ok()) << "cannot make the client's private /etc and /run (overlayfs, tmpfs)";
    ASSERT_TRUE(sandbox_->WriteFile("/etc/hosts", "127.0.0.1 localhost\n" + Lab::hosts_line()));
    std::filesystem::remove(sandbox_->Path("/etc/resolv.conf"));
    ASSERT_TRUE(sandbox_->WriteFile("/etc/resolv.conf", kClientResolver));
    profile_ = LabProfile(*lab_, "lab", 1200, client_, server_, psk_);
    profile_.peers = std::vector<std::string>{lab_->peer_uri_by_name()};
    std::vector<uint8_t> seed(32);
    MustRandomBytes(seed);
    seed_ = HexEncode(seed);
  }

  virtual bool StartOverlayPeer() { return lab_->StartOverlayPeer(); }

  virtual bool StartServerWireGuard() {
    return lab_->StartServerWireguardGo(server_, client_.public_key, psk_, 1200);
  }

  std::string InputLine() const {
    return "{\"profile\":" + profile::ToJSON(profile_) + ",\"seed\":\"" + seed_ + "\"}\n";
  }

  // The privileged core in the client sandbox, fed the input line (stdin stays open).
  std::unique_ptr<Child> StartCore(const std::string& path_prefix = {}, uid_t run_as = 0) {
    auto core = sandbox_->Start({CoreBinary(), "--vpn"}, path_prefix, run_as);
    if (core) core->Write(InputLine());
    return core;
  }

  // Reads events until "Подключено" (true) or an error or the end (false).
  ::testing::AssertionResult WaitConnected(Child& core, std::vector<VpnEvent>* seen = nullptr) {
    std::string lines;
    while (auto line = core.ReadLine(std::chrono::seconds(60))) {
      lines += *line + "\n";
      auto e = ParseEvent(*line);
      if (!e) break;
      if (seen) seen->push_back(*e);
      if (!e->error.empty()) break;
      if (e->connected) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not connected; output:\n"
                                         << lines << "stderr: " << core.Stderr();
  }

  // The error event of a run that fails, and its exit status.
  std::string ExpectFailure(Child& core) {
    std::string error;
    while (auto line = core.ReadLine(std::chrono::seconds(60))) {
      auto e = ParseEvent(*line);
      if (e && !e->error.empty()) error = e->error;
    }
    EXPECT_EQ(core.Wait(), 1) << error;
    return error;
  }

  std::string Client(const std::vector<std::string>& argv) {
    std::string out;
    lab_->client().Exec(argv, &out);
    return out;
  }

  // What the client namespace holds of a connection (empty when nothing).
  std::string HostLeftovers() {
    std::string out;
    std::string link, table, rules, routes;
    lab_->client().Exec({"ip", "link", "show", "dev", "quorval0"}, &link);
    if (link.find("quorval0:") != std::string::npos) out += "interface quorval0\n";
    if (lab_->client().Exec({"nft", "list", "table", "inet", "quorval_client"}, &table) == 0)
      out += "table\n";
    if (lab_->client().Exec({"nft", "list", "table", "ip", "quorval_guard"}, &table) == 0) out += "guard table\n";
    lab_->client().Exec({"ip", "-4", "rule", "show"}, &rules);
    if (rules.find("28000:") != std::string::npos) out += "rule 28000\n";
    if (rules.find("28010:") != std::string::npos) out += "rule 28010\n";
    // A table that never existed is an error to ip; one that was flushed lists nothing.
    if (lab_->client().Exec({"ip", "-4", "route", "show", "table", "51840"}, &routes) == 0 && !routes.empty())
      out += "routes in 51840: " + routes;
    struct stat st;
    if (lstat(sandbox_->Path("/etc/.quorval-resolv.conf.original").c_str(), &st) == 0)
      out += "resolver backup\n";
    if (lstat(sandbox_->Path("/run/quorval-client.state").c_str(), &st) == 0) out += "state record\n";
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_->Path("/etc"))) {
      if (entry.path().filename().string().starts_with(".quorval-dns-")) out += "temporary resolver file\n";
    }
    return out;
  }

  // A folder of stand-in programs to put first on the core's PATH.
  std::string StandIns(const std::vector<std::pair<std::string, std::string>>& scripts) {
    std::string dir = sandbox_->scratch() + "/bin" + std::to_string(++standins_);
    std::filesystem::create_directories(dir);
    for (const auto& [name, body] : scripts) {
      std::string path = dir + "/" + name;
      std::ofstream(path) << "#!/bin/sh\n" << body;
      chmod(path.c_str(), 0755);
    }
    return dir;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Sandbox> sandbox_;
  WgKeyPair server_ = NewWgKeyPair(), client_ = NewWgKeyPair();
  std::string psk_ = NewPresharedKey();
  profile::Profile profile_;
  std::string seed_;
  int standins_ = 0;
};

}  // namespace quorval::testing
