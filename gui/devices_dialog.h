// SPDX-License-Identifier: GPL-3.0-or-later
// "Устройства сервера": the devices a server has registered, and revoking one. The control service
// does the SSH work ("hostkey", "clients", "revoke"); the dialog collects the server's address and
// credentials, asks about an unknown host key, and confirms every revocation by the device's name.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace quorval::gui {

class DevicesDialog : public QDialog {
 public:
  // Sends one control request and calls back with the answer's data (an error answer never calls back).
  using Rpc =
      std::function<void(const QString& op, QJsonObject fields, std::function<void(const QJsonValue&)>)>;

  DevicesDialog(QWidget* parent, Rpc rpc);

  // Widgets, read by the tests.
  QTreeWidget* deviceList = nullptr;
  QPushButton* showButton = nullptr;
  QPushButton* revokeButton = nullptr;
  QLabel* stateLabel = nullptr;

  // The server object of the control protocol, from the fields.
  QJsonObject server() const;

 private:
  void load();
  void ask(const QJsonValue& hostKey);
  void list();
  void fill(const QJsonValue& data);
  void revokeSelected();

  Rpc rpc;
  QLineEdit* host = nullptr;
  QLineEdit* port = nullptr;
  QLineEdit* user = nullptr;
  QLineEdit* password = nullptr;
  QPlainTextEdit* key = nullptr;
  QLineEdit* keyPassword = nullptr;
  QLineEdit* sudoPassword = nullptr;
  QPlainTextEdit* peers = nullptr;
  QString approved;  // the fingerprint the user accepted in this dialog, if it asked
};

// A device's name as the list shows it: its profile name, or its id's start.
QString deviceLabel(const QJsonObject& device);

}  // namespace quorval::gui
