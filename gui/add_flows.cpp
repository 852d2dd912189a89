// SPDX-License-Identifier: GPL-3.0-or-later
// Adding a connection: the add menu, the import dialog, the server form, the host-key approval and
// the installation run. The control service does the SSH work; the window collects input and reports.
#include "gui/add_flows.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "gui/devices_dialog.h"
#include "gui/host_key_dialog.h"
#include "gui/window.h"

namespace quorval::gui {

std::optional<QString> readKeyFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Read one byte past the limit, so files that report no size (pipes, devices) are caught too.
  const QByteArray content = file.read(kMaxKeyFileSize + 1);
  if (content.size() > kMaxKeyFileSize) return std::nullopt;
  return QString::fromUtf8(content);
}

void Window::add() {
  QMenu menu(this);
  QAction* importAction = menu.addAction(QStringLiteral("Импортировать ygg://"));
  QAction* serverAction = menu.addAction(QStringLiteral("Установить на сервер по SSH"));
  QAction* devicesAction = menu.addAction(QStringLiteral("Устройства сервера…"));
  QAction* chosen = menu.exec(addButton->mapToGlobal(QPoint(0, addButton->height())));
  if (chosen == importAction) {
    importLink();
  } else if (chosen == serverAction) {
    serverForm();
  } else if (chosen == devicesAction) {
    DevicesDialog dialog(this, [this](const QString& op, QJsonObject fields, Callback done) {
      rpc(op, std::move(fields), std::move(done));
    });
    dialog.exec();
  }
}

void Window::importLink() {
  bool ok = false;
  const QString link =
      QInputDialog::getMultiLineText(this, QStringLiteral("Импорт подключения"),
                                     QStringLiteral("Вставьте полную ссылку ygg://"), QString(), &ok);
  if (!ok) return;
  // Sent as typed; the control service parses and checks it.
  rpc(QStringLiteral("import"), {{QStringLiteral("link"), link}}, [this](const QJsonValue&) { refresh(); });
}

namespace {

QLineEdit* maskedField() {
  auto* field = new QLineEdit;
  field->setEchoMode(QLineEdit::Password);
  return field;
}

// A row label whose text sits level with the first line of text in its field, whatever the
// field's height: centred beside a one-line field, at the first line of a text area.
QLabel* rowLabel(const QString& text, QWidget* field) {
  auto* label = new QLabel(text);
  field->ensurePolished();
  if (auto* area = qobject_cast<QPlainTextEdit*>(field)) {
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const int firstLine = area->frameWidth() + int(area->document()->documentMargin());
    const int lineGap = (area->fontMetrics().lineSpacing() - label->fontMetrics().lineSpacing()) / 2;
    label->setContentsMargins(0, firstLine + lineGap, 0, 0);
  } else {
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMinimumHeight(field->sizeHint().height());
  }
  return label;
}

// A text area for one entry per line: lines are never wrapped (a long one scrolls sideways),
// and it is tall enough for the given number of lines with the horizontal scroll bar showing.
void fitLines(QPlainTextEdit* area, int lines) {
  area->setLineWrapMode(QPlainTextEdit::NoWrap);
  area->ensurePolished();
  const int margins = int(2 * area->document()->documentMargin()) + 2 * area->frameWidth();
  // Two pixels to spare, so the lines never call for a vertical scroll bar.
  area->setFixedHeight(area->fontMetrics().lineSpacing() * lines + margins +
                       area->horizontalScrollBar()->sizeHint().height() + 2);
}

// Wide enough to show the default peer whole.
void fitText(QPlainTextEdit* area, const QString& text) {
  const int margins = int(2 * area->document()->documentMargin()) + 2 * area->frameWidth();
  area->setMinimumWidth(area->fontMetrics().horizontalAdvance(text) + margins +
                        area->verticalScrollBar()->sizeHint().width() + 4);
}

QJsonArray peerList(const QString& text) {
  QJsonArray peers;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString peer = line.trimmed();
    if (!peer.isEmpty()) peers.append(peer);
  }
  return peers;
}

}  // namespace

void Window::serverForm() {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Установка Quorval на сервер"));
  auto* form = new QFormLayout(&dialog);

  auto* name = new QLineEdit(QStringLiteral("Мой VPS"));
  auto* host = new QLineEdit;
  auto* port = new QLineEdit(QStringLiteral("22"));
  auto* user = new QLineEdit(QStringLiteral("root"));
  auto* password = maskedField();
  auto* key = new QPlainTextEdit;
  key->setMaximumHeight(100);
  key->setPlaceholderText(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
  auto* loadKey = new QPushButton(QStringLiteral("Прочитать ключ из файла…"));
  loadKey->setAutoDefault(false);
  auto* keyPassword = maskedField();
  auto* sudoPassword = maskedField();
  auto* peers = new QPlainTextEdit(QString::fromLatin1(kDefaultServerPeer));
  fitLines(peers, 3);
  fitText(peers, peers->toPlainText());
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Продолжить"));

  const auto addRow = [form](const QString& label, QWidget* field) {
    form->addRow(rowLabel(label, field), field);
  };
  addRow(QStringLiteral("Название"), name);
  addRow(QStringLiteral("IP / домен / Ygg IPv6"), host);
  addRow(QStringLiteral("SSH порт"), port);
  addRow(QStringLiteral("Пользователь"), user);
  addRow(QStringLiteral("Пароль SSH"), password);
  addRow(QStringLiteral("Или приватный ключ"), key);
  form->addRow(loadKey);
  addRow(QStringLiteral("Пароль ключа"), keyPassword);
  addRow(QStringLiteral("Пароль sudo (если нужен)"), sudoPassword);
  addRow(QStringLiteral("Пиры Yggdrasil"), peers);
  form->addRow(
      new QLabel(QStringLiteral("VPS: Debian / Ubuntu, root или sudo.\n"
                                "Будут установлены Yggdrasil и отдельный WireGuard.\n"
                                "Учётные данные SSH не сохраняются.")));
  form->addRow(buttons);

  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  connect(loadKey, &QPushButton::clicked, &dialog, [&dialog, key] {
    const QString path = QFileDialog::getOpenFileName(&dialog, QStringLiteral("Приватный ключ"));
    if (path.isEmpty()) return;
    if (const auto text = readKeyFile(path)) key->setPlainText(*text);
  });

  if (dialog.exec() != QDialog::Accepted) return;

  bool portOk = false;
  const int portNumber = port->text().toInt(&portOk, 10);
  const QJsonObject server{
      {QStringLiteral("name"), name->text()},
      {QStringLiteral("host"), host->text().trimmed()},
      {QStringLiteral("port"), portOk ? portNumber : 0},
      {QStringLiteral("user"), user->text().trimmed()},
      {QStringLiteral("password"), password->text()},
      {QStringLiteral("private_key"), key->toPlainText()},
      {QStringLiteral("key_password"), keyPassword->text()},
      {QStringLiteral("sudo_password"), sudoPassword->text()},
      {QStringLiteral("peers"), peerList(peers->toPlainText())},
  };

  busy = true;
  updateControls();
  statusLabel->setText(QStringLiteral("Проверка SSH сервера…"));
  askHostKey(server);
}

void Window::askHostKey(const QJsonObject& server) {
  // "hostkey" tells the key's type and whether it is known already; a core that predates it
  // answers "неизвестная команда", and "fingerprint" gives the fingerprint alone.
  rpc(
      QStringLiteral("hostkey"), {{QStringLiteral("server"), server}},
      [this, server](const QJsonValue& answer) { approveHostKey(server, answer); },
      [this, server](const QString& error) {
        if (error != QStringLiteral("неизвестная команда")) return false;
        rpc(QStringLiteral("fingerprint"), {{QStringLiteral("server"), server}},
            [this, server](const QJsonValue& fingerprint) { approveHostKey(server, fingerprint); });
        return true;
      });
}

void Window::approveHostKey(const QJsonObject& server, const QJsonValue& answer) {
  // The "hostkey" answer is an object; the "fingerprint" answer the fingerprint text itself.
  const QJsonObject object = answer.toObject();
  const QJsonValue fingerprint = answer.isObject() ? object.value(QStringLiteral("fingerprint")) : answer;
  HostKey key;
  key.fingerprint = fingerprint.toString();
  key.type = object.value(QStringLiteral("type")).toString();
  key.known = object.value(QStringLiteral("known")).toString(QStringLiteral("new"));
  HostKeyDialog dialog(server.value(QStringLiteral("host")).toString(), key, this);
  if (dialog.exec() != QDialog::Accepted) {
    busy = false;
    updateControls();
    statusLabel->setText(QStringLiteral("Не подключено"));
    return;
  }
  statusLabel->setText(QStringLiteral("Установка на сервер…"));
  // The approved key is sent back exactly as the service gave it.
  rpc(QStringLiteral("install"),
      {{QStringLiteral("server"), server}, {QStringLiteral("approved"), fingerprint}},
      [this](const QJsonValue&) { installed(); });
}

void Window::installed() {
  busy = false;
  updateControls();
  statusLabel->setText(QStringLiteral("Сервер готов"));
  refresh();
  QMessageBox box(QMessageBox::Information, QStringLiteral("Quorval"),
                  QStringLiteral("Подключение добавлено. Нажмите кнопку питания или экспортируйте ygg:// "
                                 "для другого устройства."),
                  QMessageBox::Ok, this);
  box.exec();
}

}  // namespace quorval::gui
