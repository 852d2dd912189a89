// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/tunnel_figures.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace quorval::gui {

std::optional<TunnelFigures> parseTunnelFigures(const QString& diagnostics) {
  static const QRegularExpression line(
      QStringLiteral("^WireGuard handshake=(-?\\d+); sent=(-?\\d+) received=(-?\\d+)$"),
      QRegularExpression::MultilineOption);
  const QRegularExpressionMatch match = line.match(diagnostics);
  if (!match.hasMatch()) return std::nullopt;
  TunnelFigures figures;
  figures.handshake = match.captured(1).toLongLong();
  figures.sent = match.captured(2).toLongLong();
  figures.received = match.captured(3).toLongLong();
  return figures;
}

QString silenceWarning(const TunnelFigures& figures, qint64 nowSeconds) {
  if (figures.handshake <= 0) return {};
  const qint64 age = nowSeconds - figures.handshake;
  if (age <= kSilentHandshakeAge) return {};
  if (age < 600) return QStringLiteral("Нет ответа от сервера %1 с").arg(age);
  return QStringLiteral("Нет ответа от сервера %1 мин").arg(age / 60);
}

namespace {

// One decimal below 100 units, none above: "1,5", "12,3", "250".
QString scaled(double value, const QStringList& units, double step) {
  int unit = 0;
  while (value >= step && unit + 1 < units.size()) {
    value /= step;
    ++unit;
  }
  const QLocale russian(QLocale::Russian);
  // Whole numbers stay whole: "10 Мбит/с", not "10,0 Мбит/с".
  const bool whole = std::abs(value - std::round(value)) < 0.05;
  const int decimals = unit == 0 || value >= 100 || whole ? 0 : 1;
  return russian.toString(value, 'f', decimals) + QChar::Nbsp + units[unit];
}

}  // namespace

QString formatBytes(qint64 bytes) {
  static const QStringList units{QStringLiteral("Б"), QStringLiteral("КБ"), QStringLiteral("МБ"),
                                 QStringLiteral("ГБ"), QStringLiteral("ТБ")};
  return scaled(double(qMax<qint64>(bytes, 0)), units, 1024);
}

QString formatBitRate(double bytesPerSecond) {
  static const QStringList units{QStringLiteral("бит/с"), QStringLiteral("Кбит/с"), QStringLiteral("Мбит/с"),
                                 QStringLiteral("Гбит/с")};
  return scaled(qMax(bytesPerSecond, 0.0) * 8, units, 1000);
}

}  // namespace quorval::gui
