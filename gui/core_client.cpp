// SPDX-License-Identifier: GPL-3.0-or-later
// The window's end of both core processes: starting them, numbered requests and their callbacks,
// and the output lines and exits of the control service and the privileged tunnel process.
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "gui/window.h"

namespace quorval::gui {

QString locateCore(const QString& appDir) {
  const QDir dir(appDir);
  const QString installed = QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("../libexec/quorval-core")));
  if (QFileInfo::exists(installed)) return installed;
  return QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("quorval-core")));
}

void Window::startCore() {
  coreProcess.start(corePath, {}, QIODevice::ReadWrite);
  if (coreProcess.waitForStarted(3000)) {
    refresh();
    return;
  }
  // Shown once the event loop runs, so the window is on screen first.
  QTimer::singleShot(0, this, [this] { showError(QStringLiteral("Не найден quorval-core")); });
}

void Window::rpc(const QString& op, QJsonObject fields, Callback callback, ErrorHandler onError) {
  const int id = ++nextId;
  fields.insert(QStringLiteral("id"), id);
  fields.insert(QStringLiteral("op"), op);
  callbacks.insert(id, std::move(callback));
  if (onError) errorHandlers.insert(id, std::move(onError));
  // A request to a stopped service is lost; its callback stays until the window goes.
  if (coreProcess.state() != QProcess::Running) return;
  coreProcess.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
}

void Window::consume(QProcess& process, QByteArray& buffer, bool privileged) {
  buffer += process.readAllStandardOutput();
  // A modal box opened for one line runs a nested event loop that may enter consume again for the
  // same process, so the buffer is read afresh on every pass.
  for (;;) {
    const qsizetype newline = buffer.indexOf('\n');
    if (newline < 0) return;
    const QByteArray line = buffer.left(newline);
    buffer.remove(0, newline + 1);
    const QJsonDocument document = QJsonDocument::fromJson(line);
    const QJsonObject object = document.object();
    if (!document.isObject() || object.isEmpty()) continue;
    handleLine(object, privileged);
  }
}

void Window::handleLine(const QJsonObject& object, bool privileged) {
  if (object.contains(QStringLiteral("error"))) {
    const QString error = object.value(QStringLiteral("error")).toString();
    if (privileged) {
      // The process's exit, which follows, settles the window; its standard error repeats this text.
      statusLabel->setText(QStringLiteral("Не удалось подключиться"));
      lastVpnError = error;
      vpnErrors.append(error.trimmed());
      if (!isLeftoverError(error)) appendLog(error);
      return;
    }
    const int id = int(object.value(QStringLiteral("id")).toInteger());
    callbacks.remove(id);
    // A request may deal with its own error (asking an older core in another way).
    const ErrorHandler onError = errorHandlers.take(id);
    if (onError && onError(error)) return;
    busy = false;
    updateControls();
    showError(error);
    return;
  }
  if (privileged) {
    statusLabel->setText(object.value(QStringLiteral("text")).toString());
    const bool connected = object.value(QStringLiteral("connected")).toBool();
    setPowerActive(connected);
    const QString diagnostics = object.value(QStringLiteral("diagnostics")).toString();
    diagnosticsLabel->setText(diagnostics);
    showTunnelFigures(connected, diagnostics);
    return;
  }
  if (object.value(QStringLiteral("type")).toString() == QStringLiteral("progress")) {
    const QString text = object.value(QStringLiteral("text")).toString();
    statusLabel->setText(text);
    appendLog(text);
    return;
  }
  const int id = int(object.value(QStringLiteral("id")).toInteger());
  errorHandlers.remove(id);
  const auto found = callbacks.find(id);
  if (found == callbacks.end()) return;
  const Callback callback = std::move(found.value());
  callbacks.erase(found);
  callback(object.value(QStringLiteral("data")));
}

void Window::connectVPN() {
  rpc(QStringLiteral("vpn"), {{QStringLiteral("index"), profileBox->currentIndex()}},
      [this](const QJsonValue& data) {
        // A second press before the first answer must not start a second tunnel.
        if (vpnProcess.state() != QProcess::NotRunning) return;
        vpnActive = true;
        lastVpnError.clear();
        updateControls();
        vpnErrors.clear();
        clearTunnelFigures();
        statusLabel->setText(QStringLiteral("Ожидаем разрешение администратора…"));
        vpnProcess.start(QStringLiteral("pkexec"), {corePath, QStringLiteral("--vpn")}, QIODevice::ReadWrite);
        if (!vpnProcess.waitForStarted(3000)) {
          vpnActive = false;
          updateControls();
          statusLabel->setText(QStringLiteral("Не удалось подключиться"));
          // Why it could not start (not found, not executable, …) goes to the log under the advice.
          const QString reason = vpnProcess.errorString();
          vpnProcess.kill();  // a start that is merely slow must not come to life later
          const QString advice =
              QStringLiteral("Не удалось запустить pkexec. Установите polkit и запустите агент авторизации.");
          appendLog(advice);
          appendLog(QStringLiteral("pkexec: ") + reason);
          showErrorBox(advice);
          return;
        }
        // Passed on as received; its end of input is the signal to disconnect.
        vpnProcess.write(QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact) + '\n');
      });
}

void Window::disconnectVPN() { vpnProcess.closeWriteChannel(); }

void Window::coreFinished(int exitCode, QProcess::ExitStatus status) {
  if (status == QProcess::NormalExit && exitCode == 0) return;
  showError(QStringLiteral("Ядро остановилось: ") +
            QString::fromUtf8(coreProcess.readAllStandardError()).trimmed());
}

void Window::vpnFinished(int exitCode, QProcess::ExitStatus status) {
  vpnActive = false;
  updateControls();
  setPowerActive(false);
  clearTunnelFigures();
  if (status == QProcess::NormalExit && exitCode == 0) {
    statusLabel->setText(QStringLiteral("Не подключено"));
  } else {
    statusLabel->setText(QStringLiteral("Не удалось подключиться"));
    // The core writes its error both as an event and on standard error; each reason is logged once.
    QString rest = QString::fromUtf8(vpnProcess.readAllStandardError());
    for (const QString& error : std::as_const(vpnErrors)) {
      const qsizetype at = error.isEmpty() ? -1 : rest.indexOf(error);
      if (at >= 0) rest.remove(at, error.size());
    }
    QStringList reasons;
    for (const QString& line : rest.split(QLatin1Char('\n')))
      if (!line.trimmed().isEmpty()) reasons.append(line.trimmed());
    if (!reasons.isEmpty()) appendLog(reasons.join(QLatin1Char('\n')));
  }
  if (closing) {
    close();
    return;
  }
  if (isLeftoverError(lastVpnError)) offerRecovery(lastVpnError);
}

}  // namespace quorval::gui
