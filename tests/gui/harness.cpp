// SPDX-License-Identifier: GPL-3.0-or-later
#include "harness.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QInputDialog>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "gui/host_key_dialog.h"

namespace quorval::gui::testing {

StandIns::StandIns() : savedPath(qgetenv("PATH")) {
  QDir(dir.path()).mkdir(QStringLiteral("bin"));
  QFile::link(QStringLiteral(QUORVAL_STANDIN_BIN), path(QStringLiteral("bin/pkexec")));
  qputenv("PATH", (path(QStringLiteral("bin")) + QLatin1Char(':')).toUtf8() + savedPath);
  for (const char* role : {"CORE", "VPN", "RECOVER", "PKEXEC"}) {
    qunsetenv(QByteArray("QUORVAL_STANDIN_") + role + "_SCRIPT");
    qputenv(QByteArray("QUORVAL_STANDIN_") + role + "_LOG",
            path(QStringLiteral("%1.log").arg(QLatin1String(role))).toUtf8());
  }
}

StandIns::~StandIns() { qputenv("PATH", savedPath); }

QString StandIns::corePath() const { return QStringLiteral(QUORVAL_STANDIN_BIN); }

QString StandIns::path(const QString& name) const { return dir.filePath(name); }

void StandIns::touch(const QString& name) const {
  QFile file(path(name));
  file.open(QIODevice::WriteOnly);
}

void StandIns::setScript(const QString& role, const QString& script) {
  const QString file = path(role + QStringLiteral(".script"));
  QFile out(file);
  out.open(QIODevice::WriteOnly | QIODevice::Truncate);
  out.write(QString(script).replace(QStringLiteral("{dir}"), dir.path()).toUtf8());
  qputenv(("QUORVAL_STANDIN_" + role + "_SCRIPT").toUtf8(), file.toUtf8());
}

void StandIns::core(const QString& script) { setScript(QStringLiteral("CORE"), script); }
void StandIns::vpn(const QString& script) { setScript(QStringLiteral("VPN"), script); }
void StandIns::recover(const QString& script) { setScript(QStringLiteral("RECOVER"), script); }
void StandIns::pkexec(const QString& script) { setScript(QStringLiteral("PKEXEC"), script); }

void StandIns::hidePkexec() {
  QDir(dir.path()).mkdir(QStringLiteral("empty"));
  qputenv("PATH", path(QStringLiteral("empty")).toUtf8());
}

QStringList StandIns::log(const QString& role) const {
  QFile file(path(role + QStringLiteral(".log")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<QJsonObject> StandIns::requests() const {
  QList<QJsonObject> out;
  for (const QString& line : log(QStringLiteral("CORE")))
    if (line.startsWith(QStringLiteral("in ")))
      out.append(QJsonDocument::fromJson(line.mid(3).toUtf8()).object());
  return out;
}

QStringList StandIns::ops() const {
  QStringList out;
  for (const QJsonObject& request : requests()) out.append(request.value(QStringLiteral("op")).toString());
  return out;
}

ModalDriver::ModalDriver() {
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
  timer.start();
}

void ModalDriver::tick() {
  QWidget* widget = QApplication::activePopupWidget();
  if (!widget) widget = QApplication::activeModalWidget();
  if (!widget || !widget->isVisible()) return;
  if (widget != current) {
    // A widget that shows again after another one closed (a form under its file chooser) is new.
    current = widget;
    finished = nullptr;
    Seen s{QStringLiteral("dialog"), widget->windowTitle(), QString()};
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
      s.kind = QStringLiteral("box");
      s.text = box->text();
    } else if (auto* input = qobject_cast<QInputDialog*>(widget)) {
      s.kind = QStringLiteral("input");
      s.text = input->labelText();
    } else if (auto* question = dynamic_cast<HostKeyDialog*>(widget)) {
      s.kind = QStringLiteral("hostkey");
      s.text = question->text();
    } else if (auto* menu = qobject_cast<QMenu*>(widget)) {
      s.kind = QStringLiteral("menu");
      QStringList entries;
      for (QAction* action : menu->actions()) entries.append(action->text());
      s.text = entries.join(QLatin1Char('|'));
    }
    seen.append(s);
  }
  if (widget == finished) return;
  if (steps.empty()) {
    finished = widget;
    dismiss()(widget);
    return;
  }
  // Take the step out first: it may open another box, which re-enters this driver.
  Step step = steps.front();
  steps.pop_front();
  finished = widget;
  if (!step(widget)) {
    finished = nullptr;
    if (!waiting.isValid()) waiting.start();
    if (waiting.elapsed() < 20000) {
      steps.push_front(step);
      return;
    }
    seen.append({QStringLiteral("gave up"), widget->windowTitle(), QString()});
    finished = widget;
    dismiss()(widget);
  }
  waiting.invalidate();
}

ModalDriver::Step pressButton(int standardButton) {
  return [standardButton](QWidget* widget) {
    QAbstractButton* button = nullptr;
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
      button = box->button(QMessageBox::StandardButton(standardButton));
    } else if (auto* buttons = widget->findChild<QDialogButtonBox*>()) {
      // Both enums give the standard buttons the same values.
      button = buttons->button(QDialogButtonBox::StandardButton(standardButton));
    }
    if (!button) return false;
    button->click();
    return true;
  };
}

ModalDriver::Step chooseMenu(const QString& entry) {
  return [entry](QWidget* widget) {
    auto* menu = qobject_cast<QMenu*>(widget);
    if (!menu) return false;
    for (QAction* action : menu->actions()) {
      if (action->text() != entry) continue;
      menu->setActiveAction(action);
      QTest::keyClick(menu, Qt::Key_Return);
      return true;
    }
    return false;
  };
}

ModalDriver::Step enterText(const QString& text) {
  return [text](QWidget* widget) {
    auto* input = qobject_cast<QInputDialog*>(widget);
    if (!input) return false;
    input->setTextValue(text);
    input->accept();
    return true;
  };
}

ModalDriver::Step dismiss() {
  return [](QWidget* widget) {
    if (auto* dialog = qobject_cast<QDialog*>(widget)) {
      dialog->reject();
    } else {
      widget->close();
    }
    return true;
  };
}

QString listAnswer(int id, const QStringList& names, int selected) {
  QStringList profiles;
  for (const QString& name : names) profiles.append(QStringLiteral("{\"name\":\"%1\"}").arg(name));
  return QStringLiteral("{\"data\":{\"profiles\":[%1],\"selected\":%2},\"id\":%3}")
      .arg(profiles.join(QLatin1Char(',')))
      .arg(selected)
      .arg(id);
}

}  // namespace quorval::gui::testing
