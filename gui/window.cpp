// SPDX-License-Identifier: GPL-3.0-or-later
// The window's widgets, its control flags and the handlers of the main buttons.
#include "gui/window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/status_area.h"

namespace quorval::gui {

Window::Window(const QString& path) {
  setWindowTitle(QStringLiteral("Quorval · 0.1.0"));
  resize(460, 720);
  corePath = path.isEmpty() ? locateCore(QCoreApplication::applicationDirPath()) : path;
  clock.start();
  buildWidgets();
  connectSignals();
  startCore();
}

Window::~Window() {
  // The process objects go down with the window; their last signals must not reach a half-destroyed
  // window, and the control service gets a moment to finish the request it may be saving.
  coreProcess.disconnect();
  vpnProcess.disconnect();
  recoveryProcess.disconnect();
  if (vpnProcess.state() != QProcess::NotRunning) vpnProcess.closeWriteChannel();
  // A recovery under way is let finish: cut short, it would leave part of the host undone.
  if (recoveryProcess.state() != QProcess::NotRunning) recoveryProcess.waitForFinished(15000);
  if (coreProcess.state() != QProcess::NotRunning) {
    coreProcess.closeWriteChannel();
    coreProcess.waitForFinished(3000);
  }
}

void Window::buildWidgets() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 28, 32, 22);

  auto* title = new QLabel(QStringLiteral("Quorval"));
  title->setStyleSheet(QStringLiteral("font-size:32px;font-weight:600"));
  layout->addWidget(title);
  layout->addWidget(new QLabel(QStringLiteral("WireGuard через Yggdrasil")));
  layout->addStretch();

  // Status and diagnostics come from the core; they are shown as text, never as markup.
  auto* statusArea = new StatusArea;
  statusLabel = statusArea->status;
  warningLabel = statusArea->warning;
  statusLabel->setText(QStringLiteral("Не подключено"));
  layout->addWidget(statusArea);

  powerButton = new QPushButton(QStringLiteral("⏻"));
  powerButton->setObjectName(QStringLiteral("power"));
  powerButton->setFixedSize(180, 180);
  layout->addWidget(powerButton, 0, Qt::AlignHCenter);

  // Its place is kept while it is hidden, so connecting moves nothing.
  throughputGraph = new ThroughputGraph;
  QSizePolicy graphPolicy = throughputGraph->sizePolicy();
  graphPolicy.setRetainSizeWhenHidden(true);
  throughputGraph->setSizePolicy(graphPolicy);
  throughputGraph->hide();
  layout->addWidget(throughputGraph);

  addButton = new QPushButton(QStringLiteral("+"));
  addButton->setFixedSize(52, 52);
  layout->addWidget(addButton, 0, Qt::AlignHCenter);

  profileBox = new QComboBox;
  layout->addWidget(profileBox);

  exportButton = new QPushButton(QStringLiteral("Экспорт ygg://"));
  deleteButton = new QPushButton(QStringLiteral("Удалить"));
  auto* row = new QHBoxLayout;
  row->addWidget(exportButton);
  row->addWidget(deleteButton);
  layout->addLayout(row);

  diagnosticsLabel = new QLabel;
  diagnosticsLabel->setWordWrap(true);
  diagnosticsLabel->setMinimumHeight(76);
  diagnosticsLabel->setStyleSheet(QStringLiteral("font-size:11px;color:#819b9f"));
  diagnosticsLabel->setTextFormat(Qt::PlainText);
  layout->addWidget(diagnosticsLabel);
  layout->addStretch();

  logButton = new QPushButton(QStringLiteral("Журнал"));
  layout->addWidget(logButton);
  logView = new LogView;
  logView->hide();
  layout->addWidget(logView);

  layout->addWidget(new QLabel(QStringLiteral("Yggdrasil встроен · TCP и UDP")), 0, Qt::AlignHCenter);
}

void Window::connectSignals() {
  connect(logButton, &QPushButton::clicked, this, [this] { toggleLog(); });
  connect(powerButton, &QPushButton::clicked, this, [this] { power(); });
  connect(addButton, &QPushButton::clicked, this, [this] { add(); });
  connect(deleteButton, &QPushButton::clicked, this, [this] { deleteProfile(); });
  connect(exportButton, &QPushButton::clicked, this, [this] { exportLink(); });

  connect(&coreProcess, &QProcess::readyReadStandardOutput, this,
          [this] { consume(coreProcess, coreBuffer, false); });
  connect(&vpnProcess, &QProcess::readyReadStandardOutput, this,
          [this] { consume(vpnProcess, vpnBuffer, true); });
  connect(&coreProcess, &QProcess::finished, this,
          [this](int code, QProcess::ExitStatus status) { coreFinished(code, status); });
  connect(&vpnProcess, &QProcess::finished, this,
          [this](int code, QProcess::ExitStatus status) { vpnFinished(code, status); });
  connect(&recoveryProcess, &QProcess::finished, this,
          [this](int code, QProcess::ExitStatus status) { recoveryFinished(code, status); });
}

void Window::updateControls() {
  const bool idle = !vpnActive && !busy;
  profileBox->setEnabled(idle);
  addButton->setEnabled(idle);
  deleteButton->setEnabled(idle);
  exportButton->setEnabled(!busy);
  powerButton->setEnabled(!busy);
}

void Window::setPowerActive(bool active) {
  powerButton->setProperty("active", active);
  // The style sheet's [active=true] rule is matched at polish time.
  powerButton->style()->unpolish(powerButton);
  powerButton->style()->polish(powerButton);
}

void Window::toggleLog() {
  if (logView->isHidden()) {
    // The window grows as much as the open log needs; hiding it again gives that height back,
    // unless the user has resized the window meanwhile.
    heightWithoutLog = height();
    logView->show();
    layout()->activate();
    heightWithLog = height();
    return;
  }
  logView->hide();
  layout()->activate();
  if (height() == heightWithLog && heightWithLog != heightWithoutLog) resize(width(), heightWithoutLog);
}

void Window::showError(const QString& message) {
  appendLog(message);
  showErrorBox(message);
}

void Window::showErrorBox(const QString& message) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Quorval"), message, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void Window::appendLog(const QString& text) { logView->appendEntry(text); }

void Window::refresh() {
  rpc(QStringLiteral("list"), {}, [this](const QJsonValue& data) {
    const QJsonObject list = data.toObject();
    profileBox->clear();
    for (const QJsonValue& entry : list.value(QStringLiteral("profiles")).toArray())
      profileBox->addItem(entry.toObject().value(QStringLiteral("name")).toString());
    const qint64 selected = list.value(QStringLiteral("selected")).toInteger(-1);
    profileBox->setCurrentIndex(selected >= 0 && selected < profileBox->count() ? int(selected) : -1);
  });
}

void Window::power() {
  if (vpnActive) {
    statusLabel->setText(QStringLiteral("Отключение…"));
    disconnectVPN();
  } else if (profileBox->currentIndex() < 0) {
    add();
  } else {
    connectVPN();
  }
}

void Window::exportLink() {
  const int row = profileBox->currentIndex();
  if (row < 0) return;
  rpc(QStringLiteral("export"), {{QStringLiteral("index"), row}},
      [this](const QJsonValue& data) { showExportDialog(data.toString()); });
}

void Window::showExportDialog(const QString& link) {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Ключ подключения ygg://"));
  dialog.resize(620, 260);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QStringLiteral(
      "Полная ссылка даёт доступ к VPN.\nОдин профиль используйте на одном устройстве одновременно.")));
  auto* text = new QPlainTextEdit(link);
  text->setReadOnly(true);
  layout->addWidget(text);
  auto* copy = new QPushButton(QStringLiteral("Копировать"));
  copy->setAutoDefault(false);
  layout->addWidget(copy);
  connect(copy, &QPushButton::clicked, &dialog, [link] { QGuiApplication::clipboard()->setText(link); });
  dialog.exec();
}

void Window::deleteProfile() {
  const int row = profileBox->currentIndex();
  if (row < 0) return;
  QMessageBox box(QMessageBox::Question, QStringLiteral("Удалить профиль"),
                  QStringLiteral("Удалить локальный профиль? Доступ на сервере сохранится."),
                  QMessageBox::Yes | QMessageBox::No, this);
  if (box.exec() != QMessageBox::Yes || profileBox->currentIndex() < 0) return;
  rpc(QStringLiteral("delete"), {{QStringLiteral("index"), profileBox->currentIndex()}},
      [this](const QJsonValue&) { refresh(); });
}

void Window::closeEvent(QCloseEvent* event) {
  if (vpnActive) {
    // Disconnect first; the privileged process's exit closes the window again.
    closing = true;
    disconnectVPN();
    statusLabel->setText(QStringLiteral("Отключение…"));
    event->ignore();
    return;
  }
  coreProcess.closeWriteChannel();
  event->accept();
}

}  // namespace quorval::gui
