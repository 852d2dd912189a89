// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: widgets, control flags, and the client end of both core processes.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "gui/elided_label.h"
#include "gui/log_view.h"
#include "gui/throughput_graph.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace quorval::gui {

// Where the control service lives for a program in appDir: ../libexec/quorval-core as installed,
// otherwise beside the program.
QString locateCore(const QString& appDir);

// Whether a refused connection's error names changes an interrupted session left behind.
bool isLeftoverError(const QString& error);

class Window : public QWidget {
 public:
  // corePath defaults to the core located next to this program.
  explicit Window(const QString& corePath = QString());
  ~Window() override;

  // The window's parts, read by the tests and the benchmark; the window alone changes them.
  ElidedLabel* statusLabel = nullptr;
  ElidedLabel* warningLabel = nullptr;  // under the status: a tunnel that has gone silent
  QPushButton* powerButton = nullptr;
  ThroughputGraph* throughputGraph = nullptr;  // under the power button while connected
  QPushButton* addButton = nullptr;
  QComboBox* profileBox = nullptr;
  QPushButton* exportButton = nullptr;
  QPushButton* deleteButton = nullptr;
  QLabel* diagnosticsLabel = nullptr;
  QPushButton* logButton = nullptr;
  LogView* logView = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  using Callback = std::function<void(const QJsonValue&)>;
  // Given an error answer's text; returns true when it has dealt with it (no warning is shown).
  using ErrorHandler = std::function<bool(const QString&)>;

  void buildWidgets();
  void connectSignals();
  void startCore();

  // Control flags and the controls they enable.
  void updateControls();
  void setPowerActive(bool active);
  void toggleLog();

  // Requests to the control service and the lines of both processes.
  void rpc(const QString& op, QJsonObject fields, Callback callback, ErrorHandler onError = {});
  void consume(QProcess& process, QByteArray& buffer, bool privileged);
  void handleLine(const QJsonObject& object, bool privileged);
  void coreFinished(int exitCode, QProcess::ExitStatus status);
  void vpnFinished(int exitCode, QProcess::ExitStatus status);

  // The tunnel's figures from a status event: the silence warning and the throughput graph.
  void showTunnelFigures(bool connected, const QString& diagnostics);
  void clearTunnelFigures();

  void refresh();
  void connectVPN();
  void disconnectVPN();
  void showError(const QString& message);  // in the log and in a warning box
  void showErrorBox(const QString& message);

  // Restoring the network after an interrupted session (recovery.cpp).
  void offerRecovery(const QString& error);
  void recoverNetwork();
  void recoveryFinished(int exitCode, QProcess::ExitStatus status);
  void appendLog(const QString& text);

  // Button handlers.
  void power();
  void exportLink();
  void deleteProfile();
  void showExportDialog(const QString& link);

  // Adding a connection: the add menu, the import dialog, the server form and its flow.
  void add();
  void importLink();
  void serverForm();
  void askHostKey(const QJsonObject& server);
  void approveHostKey(const QJsonObject& server, const QJsonValue& answer);
  void installed();

  QProcess coreProcess;
  QProcess vpnProcess;
  QProcess recoveryProcess;
  QByteArray recoveryOutput;
  QString lastVpnError;  // the privileged run's error event, if it sent one
  QByteArray coreBuffer;
  QByteArray vpnBuffer;
  int nextId = 0;
  QHash<int, Callback> callbacks;
  QHash<int, ErrorHandler> errorHandlers;
  QString corePath;
  bool vpnActive = false;
  bool closing = false;
  bool busy = false;

  QStringList vpnErrors;  // error texts the privileged process reported in this run
  QElapsedTimer clock;    // times the throughput graph's readings
  int heightWithoutLog = 0;
  int heightWithLog = 0;
};

}  // namespace quorval::gui
