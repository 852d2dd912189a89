// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/throughput_graph.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "gui/tunnel_figures.h"

namespace quorval::gui {

namespace {

const QColor kReceived(0x46, 0xe5, 0xcf);
const QColor kSent(0xb3, 0x9d, 0xfa);
const QColor kFaint(0x81, 0x9b, 0x9f);
const QColor kPlotBackground(0x14, 0x27, 0x2c);
const QColor kPlotBorder(0x29, 0x40, 0x47);
constexpr int kPlotHeight = 40;
constexpr int kCaptionGap = 3;
constexpr double kSmallestScale = 1000.0 / 8;  // 1 Кбит/с: idle keepalives stay near the floor

// The smallest 1, 2 or 5 times a power of ten (in bits per second) at or above the rate.
double niceScale(double bytesPerSecond) {
  const double bits = qMax(bytesPerSecond, kSmallestScale) * 8;
  const double decade = std::pow(10.0, std::floor(std::log10(bits)));
  for (double step : {1.0, 2.0, 5.0, 10.0})
    if (bits <= step * decade * 1.0000001) return step * decade / 8;
  return 10 * decade / 8;
}

QFont captionFont(const QFont& base) {
  QFont font = base;
  font.setPixelSize(12);
  return font;
}

}  // namespace

ThroughputGraph::ThroughputGraph(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ThroughputGraph::addSample(qint64 ms, qint64 receivedTotal, qint64 sentTotal) {
  if (started && (receivedTotal < lastReceived || sentTotal < lastSent || ms < lastMs)) clear();
  if (started && ms > lastMs) {
    const double seconds = double(ms - lastMs) / 1000;
    history.append(
        {ms, double(receivedTotal - lastReceived) / seconds, double(sentTotal - lastSent) / seconds});
    // Keep one point beyond the left edge, so the lines run to the edge.
    while (history.size() > 2 && history[1].ms <= ms - kSpanMs) history.removeFirst();
  }
  // A second reading in the same millisecond only moves the totals.
  started = true;
  lastMs = ms;
  lastReceived = receivedTotal;
  lastSent = sentTotal;
  update();
}

void ThroughputGraph::clear() {
  history.clear();
  started = false;
  lastMs = lastReceived = lastSent = 0;
  update();
}

QString ThroughputGraph::caption() const {
  const Point now = history.isEmpty() ? Point{0, 0, 0} : history.last();
  return QStringLiteral("↓ %1  ↑ %2  всего ↓ %3  ↑ %4")
      .arg(formatBitRate(now.received), formatBitRate(now.sent), formatBytes(lastReceived),
           formatBytes(lastSent));
}

QSize ThroughputGraph::sizeHint() const {
  return {240, kPlotHeight + kCaptionGap + QFontMetrics(captionFont(font())).lineSpacing()};
}

QSize ThroughputGraph::minimumSizeHint() const { return {120, sizeHint().height()}; }

void ThroughputGraph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF plot(0.5, 0.5, width() - 1.0, kPlotHeight - 1.0);
  painter.setPen(QPen(kPlotBorder, 1));
  painter.setBrush(kPlotBackground);
  painter.drawRoundedRect(plot, 6, 6);

  const QFont small = captionFont(font());
  painter.setFont(small);
  const QFontMetrics metrics(small);

  if (!history.isEmpty()) {
    double peak = 0;
    for (const Point& point : history) peak = qMax(peak, qMax(point.received, point.sent));
    const double scale = niceScale(peak);
    const QRectF area = plot.adjusted(3, 4, -3, -3);
    const qint64 right = history.last().ms;
    auto x = [&](qint64 ms) { return area.right() - area.width() * double(right - ms) / kSpanMs; };
    auto y = [&](double rate) { return area.bottom() - area.height() * qMin(rate / scale, 1.0); };

    painter.save();
    painter.setClipRect(area);
    QPainterPath received;
    QPainterPath sent;
    for (qsizetype i = 0; i < history.size(); ++i) {
      const QPointF r(x(history[i].ms), y(history[i].received));
      const QPointF s(x(history[i].ms), y(history[i].sent));
      if (i == 0) {
        received.moveTo(r);
        sent.moveTo(s);
      } else {
        received.lineTo(r);
        sent.lineTo(s);
      }
    }
    QPainterPath fill = received;
    fill.lineTo(x(history.last().ms), area.bottom());
    fill.lineTo(x(history.first().ms), area.bottom());
    fill.closeSubpath();
    QColor shade = kReceived;
    shade.setAlpha(60);
    painter.fillPath(fill, shade);
    painter.strokePath(received, QPen(kReceived, 1.6));
    painter.strokePath(sent, QPen(kSent, 1.6));
    painter.restore();

    // The scale's top, faint, in the top-left corner.
    painter.setPen(kFaint);
    painter.drawText(QPointF(area.left() + 4, area.top() + metrics.ascent()), formatBitRate(scale));
  }

  // Current rates in the lines' colours, then the totals.
  const Point now = history.isEmpty() ? Point{0, 0, 0} : history.last();
  const struct {
    QString text;
    QColor colour;
  } parts[] = {
      {QStringLiteral("↓ ") + formatBitRate(now.received), kReceived},
      {QStringLiteral("↑ ") + formatBitRate(now.sent), kSent},
      {QStringLiteral("всего ↓ %1  ↑ %2").arg(formatBytes(lastReceived), formatBytes(lastSent)), kFaint},
  };
  const int gap = metrics.horizontalAdvance(QStringLiteral("   "));
  int total = -gap;
  for (const auto& part : parts) total += metrics.horizontalAdvance(part.text) + gap;
  qreal left = qMax(0, (width() - total) / 2);
  const qreal baseline = kPlotHeight + kCaptionGap + metrics.ascent();
  for (const auto& part : parts) {
    painter.setPen(part.colour);
    painter.drawText(QPointF(left, baseline), part.text);
    left += metrics.horizontalAdvance(part.text) + gap;
  }
}

}  // namespace quorval::gui
