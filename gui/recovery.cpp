// SPDX-License-Identifier: GPL-3.0-or-later
// Restoring the network after an interrupted session: when a connection is refused
// because a previous one left its changes behind, the window offers the privileged
// recovery ("quorval-core --vpn-recover", through the same polkit action as the
// tunnel) in one click, and reports how it went.
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "gui/window.h"

namespace quorval::gui {

bool isLeftoverError(const QString& error) {
  // The host checks' texts for what an earlier session of ours leaves behind.
  static const QStringList kLeftovers = {
      QStringLiteral("quorval0 уже существует"),
      QStringLiteral("осталась таблица quorval_client"),
      QStringLiteral("осталась таблица quorval_guard"),
      QStringLiteral("таблица 51840 уже используется"),
      QStringLiteral("приоритеты маршрутов 28000/28010 заняты"),
      QStringLiteral("обнаружена резервная копия resolv.conf"),
  };
  for (const QString& text : kLeftovers) {
    if (error.startsWith(text)) return true;
  }
  return false;
}

void Window::offerRecovery(const QString& error) {
  appendLog(error);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Quorval"),
                  QStringLiteral("Прерванный сеанс оставил изменения в настройках сети:\n%1\n\n"
                                 "Восстановить сеть сейчас? Потребуется пароль администратора.")
                      .arg(error),
                  QMessageBox::Cancel, this);
  box.setTextFormat(Qt::PlainText);
  QPushButton* restore = box.addButton(QStringLiteral("Восстановить сеть"), QMessageBox::AcceptRole);
  box.setDefaultButton(restore);
  box.exec();
  if (box.clickedButton() == restore) recoverNetwork();
}

void Window::recoverNetwork() {
  if (recoveryProcess.state() != QProcess::NotRunning) return;
  recoveryOutput.clear();
  statusLabel->setText(QStringLiteral("Восстановление сети…"));
  busy = true;
  updateControls();
  recoveryProcess.start(QStringLiteral("pkexec"), {corePath, QStringLiteral("--vpn-recover")},
                        QIODevice::ReadOnly);
  if (!recoveryProcess.waitForStarted(3000)) {
    busy = false;
    updateControls();
    statusLabel->setText(QStringLiteral("Не подключено"));
    showError(
        QStringLiteral("Не удалось запустить pkexec. Установите polkit и запустите агент авторизации."));
  }
}

void Window::recoveryFinished(int exitCode, QProcess::ExitStatus status) {
  busy = false;
  updateControls();
  recoveryOutput += recoveryProcess.readAllStandardOutput();
  if (status == QProcess::NormalExit && exitCode == 0) {
    statusLabel->setText(QStringLiteral("Сеть восстановлена"));
    appendLog(QStringLiteral("Сеть восстановлена"));
    return;
  }
  statusLabel->setText(QStringLiteral("Не подключено"));
  // The core's error event names what is still in the way; pkexec's refusal has none.
  QString reason;
  for (const QByteArray& line : recoveryOutput.split('\n')) {
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.contains(QStringLiteral("error"))) reason = object.value(QStringLiteral("error")).toString();
  }
  if (reason.isEmpty()) reason = QString::fromUtf8(recoveryProcess.readAllStandardError()).trimmed();
  showError(QStringLiteral("Не удалось восстановить сеть") +
            (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
}

}  // namespace quorval::gui
