// SPDX-License-Identifier: GPL-3.0-or-later
// What the GUI tests share: stand-in core processes driven by scripts, a driver that answers modal
// boxes, dialogs and pop-up menus as they open, and a few small helpers.
#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

class QMessageBox;
class QMenu;

namespace quorval::gui::testing {

// Stand-ins for the control service, the privileged process and pkexec, for one test. The window
// starts corePath(); a "pkexec" that is the same stand-in comes first on PATH while this lives.
class StandIns {
 public:
  StandIns();
  ~StandIns();

  QString corePath() const;
  QString path(const QString& name) const;  // a file inside this test's own folder
  void touch(const QString& name) const;

  // Scripts (see tests/tools/core-standin/stand_in.cpp); "{dir}" in them stands for this test's folder.
  void core(const QString& script);
  void vpn(const QString& script);
  void recover(const QString& script);  // quorval-core --vpn-recover
  void pkexec(const QString& script);  // without one, pkexec runs the program it is given
  void hidePkexec();                   // PATH without any pkexec

  QStringList log(const QString& role) const;  // "CORE", "VPN" or "PKEXEC"
  QList<QJsonObject> requests() const;         // request lines the control service read
  QStringList ops() const;                     // their "op" members, in order

 private:
  void setScript(const QString& role, const QString& script);
  QTemporaryDir dir;
  QByteArray savedPath;
};

// Answers what opens modally, in order: each planned step gets the widget and returns true once it
// is done with it. A widget that opens with no step planned is recorded and dismissed, so an
// unexpected box fails the test instead of hanging it; so does a step that never completes (it is
// dropped after 20 s and the widget dismissed).
class ModalDriver {
 public:
  using Step = std::function<bool(QWidget*)>;
  struct Seen {
    QString kind;  // "box", "hostkey", "input", "menu", "dialog"
    QString title;
    QString text;
  };

  ModalDriver();
  void then(Step step) { steps.push_back(std::move(step)); }
  bool done() const { return steps.empty(); }
  QList<Seen> seen;

 private:
  void tick();
  QTimer timer;
  std::deque<Step> steps;
  QPointer<QWidget> current;
  QPointer<QWidget> finished;
  QElapsedTimer waiting;  // how long the current step has been waiting on its widget
};

// Steps for the common cases.
ModalDriver::Step pressButton(int standardButton);   // a QMessageBox or button box button
ModalDriver::Step chooseMenu(const QString& entry);  // a QMenu entry by its text
ModalDriver::Step enterText(const QString& text);    // a QInputDialog, confirmed
ModalDriver::Step dismiss();                         // reject or close

// A list answer line for the stand-in core.
QString listAnswer(int id, const QStringList& names, int selected);

}  // namespace quorval::gui::testing
