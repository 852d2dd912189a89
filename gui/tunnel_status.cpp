// SPDX-License-Identifier: GPL-3.0-or-later
// What the window makes of the figures in each status event: a warning when the server has stopped
// answering, and the throughput graph while the tunnel is up.
#include <QDateTime>

#include "gui/tunnel_figures.h"
#include "gui/window.h"

namespace quorval::gui {

void Window::showTunnelFigures(bool connected, const QString& diagnostics) {
  const auto figures = parseTunnelFigures(diagnostics);
  if (!connected || !figures) {
    // The status text speaks for a tunnel that is not up; the graph waits for the next connected report.
    warningLabel->setText(QString());
    throughputGraph->hide();
    return;
  }
  // The handshake time is the privileged process's clock, which is this machine's.
  warningLabel->setText(silenceWarning(*figures, QDateTime::currentSecsSinceEpoch()));
  throughputGraph->addSample(clock.elapsed(), figures->received, figures->sent);
  throughputGraph->show();
}

void Window::clearTunnelFigures() {
  warningLabel->setText(QString());
  throughputGraph->hide();
  throughputGraph->clear();
}

}  // namespace quorval::gui
