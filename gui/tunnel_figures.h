// SPDX-License-Identifier: GPL-3.0-or-later
// What the window reads out of the tunnel's diagnostics text: the WireGuard line's last handshake
// (Unix seconds) and byte counters, the warning for a tunnel that has gone silent, and the texts
// of byte counts and rates.
#pragma once

#include <QString>
#include <optional>

namespace quorval::gui {

struct TunnelFigures {
  qint64 handshake = 0;  // Unix time of the last completed handshake, 0 before the first
  qint64 sent = 0;
  qint64 received = 0;
};

// The figures of the line "WireGuard handshake=H; sent=S received=R", or nothing without one.
std::optional<TunnelFigures> parseTunnelFigures(const QString& diagnostics);

// A connected tunnel keeps handshaking: the desktop sends a keepalive every 25 s and renews its
// keys two minutes after each handshake, so a working tunnel's last handshake is never much more
// than 145 s old. WireGuard drops keys at 180 s (its reject-after time); past that no packet can
// pass until the server answers a handshake again.
inline constexpr qint64 kSilentHandshakeAge = 180;

// "Нет ответа от сервера N с" when the last handshake is more than kSilentHandshakeAge seconds
// before now; empty otherwise (also before the first handshake and for a clock that went back).
QString silenceWarning(const TunnelFigures& figures, qint64 nowSeconds);

// "0 Б", "512 Б", "1,5 КБ", "12,3 МБ", "2,1 ГБ" (binary multiples, one decimal under 100).
QString formatBytes(qint64 bytes);
// A rate in bits per second, as connection speeds are quoted: "0 бит/с", "850 Кбит/с", "12,4 Мбит/с".
QString formatBitRate(double bytesPerSecond);

}  // namespace quorval::gui
