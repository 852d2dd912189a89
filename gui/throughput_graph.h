// SPDX-License-Identifier: GPL-3.0-or-later
// A small graph of the tunnel's throughput over the last minute, received and sent, with the current
// rates and the totals in a line under it. It is fed the byte counters of each status report.
#pragma once

#include <QList>
#include <QWidget>

namespace quorval::gui {

class ThroughputGraph : public QWidget {
 public:
  // How much history the graph shows.
  static constexpr qint64 kSpanMs = 60000;

  struct Point {
    qint64 ms;        // when the counters were read (the caller's monotonic clock)
    double received;  // bytes per second since the previous reading
    double sent;
  };

  explicit ThroughputGraph(QWidget* parent = nullptr);

  // The counters read at time ms. The first reading only sets the start; each later one adds a
  // point. Counters that go back (a new tunnel) start the history afresh.
  void addSample(qint64 ms, qint64 receivedTotal, qint64 sentTotal);
  void clear();

  const QList<Point>& points() const { return history; }
  qint64 receivedTotal() const { return lastReceived; }
  qint64 sentTotal() const { return lastSent; }
  // "↓ 12,4 Мбит/с  ↑ 1,1 Мбит/с  всего ↓ 52,1 МБ  ↑ 8,0 МБ"
  QString caption() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<Point> history;
  bool started = false;
  qint64 lastMs = 0;
  qint64 lastReceived = 0;
  qint64 lastSent = 0;
};

}  // namespace quorval::gui
