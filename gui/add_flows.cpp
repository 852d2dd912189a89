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

#include "gui/devices_dialog.h"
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
  peers->setMaximumHeight(80);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Продолжить"));

  form->addRow(QStringLiteral("Название"), name);
  form->addRow(QStringLiteral("IP / домен / Ygg IPv6"), host);
  form->addRow(QStringLiteral("SSH порт"), port);
  form->addRow(QStringLiteral("Пользователь"), user);
  form->addRow(QStringLiteral("Пароль SSH"), password);
  form->addRow(QStringLiteral("Или приватный ключ"), key);
  form->addRow(loadKey);
  form->addRow(QStringLiteral("Пароль ключа"), keyPassword);
  form->addRow(QStringLiteral("Пароль sudo (если нужен)"), sudoPassword);
  form->addRow(QStringLiteral("Пиры Yggdrasil"), peers);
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
  rpc(QStringLiteral("fingerprint"), {{QStringLiteral("server"), server}},
      [this, server](const QJsonValue& fingerprint) { approveFingerprint(server, fingerprint); });
}

void Window::approveFingerprint(const QJsonObject& server, const QJsonValue& fingerprint) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Проверка SSH сервера"),
                  server.value(QStringLiteral("host")).toString() + QStringLiteral("\n\n") +
                      fingerprint.toString() +
                      QStringLiteral("\n\nСверьте отпечаток с сервером. Доверять этому ключу и "
                                     "установить Quorval?"),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  box.setTextFormat(Qt::PlainText);
  if (box.exec() != QMessageBox::Yes) {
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
