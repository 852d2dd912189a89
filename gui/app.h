// SPDX-License-Identifier: GPL-3.0-or-later
// Application-wide set-up shared by the program and its tests.
#pragma once

#include <QString>

class QApplication;
class QWidget;

namespace quorval::gui {

// The one style sheet of the application.
extern const char kStyleSheet[];

// Name, Qt's own texts in the user's language, "Fusion" style and the style sheet.
void setupApplication(QApplication& app);

// Renders the whole widget into an image file (format from the suffix). The file is written beside
// the target and renamed over it, so an existing link at the target is replaced, never followed.
bool saveWindowImage(QWidget& widget, const QString& path);

}  // namespace quorval::gui
