// SPDX-License-Identifier: GPL-3.0-or-later
// quorval: the desktop program. It starts the control service and speaks to it; see window.h.
#include <QApplication>
#include <QTimer>

#include "gui/app.h"
#include "gui/usage.h"
#include "gui/window.h"

int main(int argc, char** argv) {
  if (quorval::gui::PrintInfo(argc, argv)) return 0;  // needs no display
  QApplication app(argc, argv);
  quorval::gui::setupApplication(app);

  quorval::gui::Window window;
  window.show();

  if (app.arguments().mid(1).contains(QStringLiteral("--smoke-test"))) {
    QTimer::singleShot(800, &app, [&window] {
      quorval::gui::saveWindowImage(window, QStringLiteral("/tmp/quorval-linux-preview.png"));
      QApplication::quit();
    });
  }
  return app.exec();
}
