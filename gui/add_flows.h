// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the add-connection flows that stand on their own.
#pragma once

#include <QString>
#include <optional>

namespace quorval::gui {

// The peer the server form offers by default: one public Yggdrasil peer.
inline constexpr char kDefaultServerPeer[] = "tcp://ygg-msk-1.averyan.ru:8363";

// Largest private-key file the server form loads.
inline constexpr qint64 kMaxKeyFileSize = 1048575;

// The whole file as UTF-8 text, or nothing when it cannot be read or is larger than kMaxKeyFileSize.
std::optional<QString> readKeyFile(const QString& path);

}  // namespace quorval::gui
