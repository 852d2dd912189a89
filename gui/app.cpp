// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/app.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QTemporaryFile>
#include <QWidget>
#include <cstdio>

#include "gui/translations.h"

namespace quorval::gui {

const char kStyleSheet[] =
    "QWidget{background:#0e191d;color:#e7f3f0;font:15px 'DejaVu Sans'}"
    "QPushButton,QComboBox,QLineEdit,QPlainTextEdit,QTextEdit{background:#14272c;border:1px solid #294047;"
    "border-radius:10px;padding:9px}"
    "QPushButton:hover{border-color:#46e5cf}"
    "QPushButton:disabled{color:#60777b}"
    "QPushButton#power{border-radius:90px;background:#103a3f;color:#46e5cf;font-size:76px;"
    "border:3px solid #294f53}"
    "QPushButton#power[active=true]{background:#46e5cf;color:#0e191d}"
    "QLabel{background:transparent}"
    "QMenu{background:#14272c}"
    "QMenu::item:selected{background:#23545b}"
    // Disabled controls go dim, the power button included (its own rule would otherwise outrank
    // :disabled); the selector's drop-down stays inside its rounded border.
    "QPushButton:disabled,QComboBox:disabled{background:#102024;border-color:#1c3236}"
    "QComboBox:disabled{color:#60777b}"
    "QPushButton#power:disabled{background:#0f2327;color:#3d5b60;border-color:#1c3236}"
    "QComboBox::drop-down{subcontrol-origin:padding;subcontrol-position:center right;width:16px;"
    "border:none;background:transparent}"
    "QComboBox::down-arrow{image:url(:/quorval/arrow-down.png)}"
    "QComboBox::down-arrow:disabled{image:url(:/quorval/arrow-down-disabled.png)}"
    // Scroll bars and selections in the theme's colours rather than the light defaults.
    "QScrollBar{background:#14272c;border:none}"
    "QScrollBar:vertical{width:12px}"
    "QScrollBar:horizontal{height:12px}"
    "QScrollBar::handle{background:#294047;border-radius:4px;margin:2px;min-height:24px;min-width:24px}"
    "QScrollBar::handle:hover{background:#3b5d66}"
    "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;border:none;background:none}"
    "QScrollBar::add-page,QScrollBar::sub-page{background:none}"
    "QAbstractScrollArea::corner{background:transparent;border:none}"
    "QLabel,QLineEdit,QPlainTextEdit,QTextEdit{selection-background-color:#23545b;selection-color:#e7f3f0}";

void setupApplication(QApplication& app) {
  app.setApplicationName("Quorval");
  loadQtTranslations(app, QLocale::system());
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setStyleSheet(kStyleSheet);
}

bool saveWindowImage(QWidget& widget, const QString& path) {
  const QImage image = widget.grab().toImage();
  QTemporaryFile file(path + ".XXXXXX");
  if (!file.open()) return false;
  const QByteArray format = QFileInfo(path).suffix().toLatin1();
  if (!image.save(&file, format.isEmpty() ? nullptr : format.constData())) return false;
  file.close();
  if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
    return false;
  file.setAutoRemove(false);
  return true;
}

}  // namespace quorval::gui
