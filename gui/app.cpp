#include "gui/app.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QTemporaryFile>
#include <QWidget>
#include <cstdio>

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
    "QMenu::item:selected{background:#23545b}";

void setupApplication(QApplication& app) {
  app.setApplicationName("Quorval");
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
