// SPDX-License-Identifier: GPL-3.0-or-later
// The question before the first SSH connection that counts: the server, its host key's type and
// SHA-256 fingerprint (monospace, on one line, selectable, so it can be compared with
// `ssh-keygen -lf` character by character), whether the key is already known, and Yes / No.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace quorval::gui {

// What the control service said of the server's host key.
struct HostKey {
  QString fingerprint;                    // "SHA256:" and 43 Base64 characters
  QString type;                           // OpenSSH key type ("ssh-ed25519"); empty when not told
  QString known = QStringLiteral("new");  // "new", "remembered" or "known_hosts"
};

class HostKeyDialog : public QDialog {
 public:
  HostKeyDialog(const QString& host, const HostKey& key, QWidget* parent);

  QLabel* fingerprintLabel() const { return fingerprint; }
  // What the dialog says, line by line, as the user reads it.
  QString text() const;

 private:
  QLabel* fingerprint;
};

}  // namespace quorval::gui
