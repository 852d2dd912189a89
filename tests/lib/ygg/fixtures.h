// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the Yggdrasil fixtures recorded from real nodes (tests/testdata/ygg-0.5).
#pragma once

#include <array>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/base/hex.h"

namespace quorval::ygg::testing {

inline nlohmann::json LoadFixture(const std::string& name) {
  std::ifstream in(std::string(QUORVAL_TESTDATA_DIR) + "/ygg-0.5/" + name);
  if (!in)
    throw std::runtime_error("missing fixture " + std::string(QUORVAL_TESTDATA_DIR) + "/ygg-0.5/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::vector<uint8_t> Unhex(const std::string& text) {
  auto bytes = HexDecode(text);
  if (!bytes) throw std::runtime_error("bad hex in fixture");
  return *bytes;
}

template <size_t N>
std::array<uint8_t, N> UnhexArray(const std::string& text) {
  auto bytes = Unhex(text);
  if (bytes.size() != N) throw std::runtime_error("bad length in fixture");
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

}  // namespace quorval::ygg::testing
