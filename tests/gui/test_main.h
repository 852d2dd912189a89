// SPDX-License-Identifier: GPL-3.0-or-later
// main() of a GUI test program: the offscreen platform unless another is asked for, and the
// application set up as the real program does it.
#pragma once

#include <QApplication>
#include <QTest>

#include "gui/app.h"

#define QUORVAL_GUI_TEST_MAIN(TestClass)                                                         \
  int main(int argc, char** argv) {                                                              \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication app(argc, argv);                                                                \
    /* Tests close windows on purpose; that must not end the application. */                     \
    app.setQuitOnLastWindowClosed(false);                                                        \
    quorval::gui::setupApplication(app);                                                         \
    TestClass test;                                                                              \
    return QTest::qExec(&test, argc, argv);                                                      \
  }
