// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/devices_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/add_flows.h"

namespace quorval::gui {
namespace {

constexpr int kDeviceRole = Qt::UserRole;

QLineEdit* masked() {
  auto* field = new QLineEdit;
  field->setEchoMode(QLineEdit::Password);
  return field;
}

QString bytes(qint64 n) {
  if (n < 1024) return QStringLiteral("%1 Б").arg(n);
  if (n < 1024 * 1024) return QStringLiteral("%1 КиБ").arg(n / 1024.0, 0, 'f', 1);
  if (n < 1024LL * 1024 * 1024) return QStringLiteral("%1 МиБ").arg(n / (1024.0 * 1024), 0, 'f', 1);
  return QStringLiteral("%1 ГиБ").arg(n / (1024.0 * 1024 * 1024), 0, 'f', 1);
}

QString handshake(qint64 when) {
  if (when <= 0) return QStringLiteral("не было");
  return QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

bool ask(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

QString deviceLabel(const QJsonObject& device) {
  const QString name = device.value(QStringLiteral("name")).toString();
  if (!name.isEmpty()) return name;
  return QStringLiteral("устройство ") + device.value(QStringLiteral("id")).toString().left(8);
}

DevicesDialog::DevicesDialog(QWidget* parent, Rpc send) : QDialog(parent), rpc(std::move(send)) {
  setWindowTitle(QStringLiteral("Устройства сервера"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  host = new QLineEdit;
  port = new QLineEdit(QStringLiteral("22"));
  user = new QLineEdit(QStringLiteral("root"));
  password = masked();
  key = new QPlainTextEdit;
  key->setMaximumHeight(80);
  key->setPlaceholderText(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
  auto* loadKey = new QPushButton(QStringLiteral("Прочитать ключ из файла…"));
  loadKey->setAutoDefault(false);
  keyPassword = masked();
  sudoPassword = masked();
  peers = new QPlainTextEdit(QString::fromLatin1(kDefaultServerPeer));
  peers->setMaximumHeight(60);
  form->addRow(QStringLiteral("IP / домен / Ygg IPv6"), host);
  form->addRow(QStringLiteral("SSH порт"), port);
  form->addRow(QStringLiteral("Пользователь"), user);
  form->addRow(QStringLiteral("Пароль SSH"), password);
  form->addRow(QStringLiteral("Или приватный ключ"), key);
  form->addRow(loadKey);
  form->addRow(QStringLiteral("Пароль ключа"), keyPassword);
  form->addRow(QStringLiteral("Пароль sudo (если нужен)"), sudoPassword);
  form->addRow(QStringLiteral("Пиры Yggdrasil"), peers);
  layout->addLayout(form);

  showButton = new QPushButton(QStringLiteral("Показать устройства"));
  layout->addWidget(showButton);
  deviceList = new QTreeWidget;
  deviceList->setRootIsDecorated(false);
  deviceList->setHeaderLabels({QStringLiteral("Устройство"), QStringLiteral("Адрес"),
                               QStringLiteral("Последнее рукопожатие"), QStringLiteral("Получено"),
                               QStringLiteral("Отправлено")});
  deviceList->header()->setStretchLastSection(false);
  layout->addWidget(deviceList);
  stateLabel = new QLabel;
  stateLabel->setTextFormat(Qt::PlainText);
  layout->addWidget(stateLabel);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  revokeButton = buttons->addButton(QStringLiteral("Отозвать…"), QDialogButtonBox::ActionRole);
  revokeButton->setEnabled(false);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(showButton, &QPushButton::clicked, this, [this] { load(); });
  connect(revokeButton, &QPushButton::clicked, this, [this] { revokeSelected(); });
  connect(deviceList, &QTreeWidget::itemSelectionChanged, this,
          [this] { revokeButton->setEnabled(!deviceList->selectedItems().isEmpty()); });
  connect(loadKey, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Приватный ключ"));
    if (path.isEmpty()) return;
    if (const auto text = readKeyFile(path)) key->setPlainText(*text);
  });
}

QJsonObject DevicesDialog::server() const {
  bool ok = false;
  const int number = port->text().toInt(&ok, 10);
  QJsonArray peerList;
  for (const QString& line : peers->toPlainText().split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) peerList.append(line.trimmed());
  }
  return {{QStringLiteral("host"), host->text().trimmed()},
          {QStringLiteral("port"), ok ? number : 0},
          {QStringLiteral("user"), user->text().trimmed()},
          {QStringLiteral("password"), password->text()},
          {QStringLiteral("private_key"), key->toPlainText()},
          {QStringLiteral("key_password"), keyPassword->text()},
          {QStringLiteral("sudo_password"), sudoPassword->text()},
          {QStringLiteral("peers"), peerList}};
}

void DevicesDialog::load() {
  approved.clear();
  stateLabel->setText(QStringLiteral("Проверка SSH сервера…"));
  rpc(QStringLiteral("hostkey"), {{QStringLiteral("server"), server()}},
      [this](const QJsonValue& data) { ask(data); });
}

// A remembered key needs no question; a new one is shown with its type before anything is sent.
void DevicesDialog::ask(const QJsonValue& hostKey) {
  const QJsonObject key = hostKey.toObject();
  const QString known = key.value(QStringLiteral("known")).toString();
  if (known != QStringLiteral("remembered") && known != QStringLiteral("known_hosts")) {
    const QString fingerprint = key.value(QStringLiteral("fingerprint")).toString();
    const QString text = host->text().trimmed() + QStringLiteral("\n\n") +
                         key.value(QStringLiteral("type")).toString() + QStringLiteral(" ") + fingerprint +
                         QStringLiteral(
                             "\n\nЭтот ключ сервера ещё не известен. Сверьте отпечаток с сервером. "
                             "Доверять этому ключу?");
    if (!gui::ask(this, QMessageBox::Question, QStringLiteral("Проверка SSH сервера"), text)) {
      stateLabel->setText(QString());
      return;
    }
    approved = fingerprint;
  }
  list();
}

void DevicesDialog::list() {
  stateLabel->setText(QStringLiteral("Загрузка списка устройств…"));
  QJsonObject fields{{QStringLiteral("server"), server()}};
  if (!approved.isEmpty()) fields.insert(QStringLiteral("approved"), approved);
  rpc(QStringLiteral("clients"), fields, [this](const QJsonValue& data) { fill(data); });
}

void DevicesDialog::fill(const QJsonValue& data) {
  deviceList->clear();
  const QJsonArray devices = data.toObject().value(QStringLiteral("devices")).toArray();
  for (const QJsonValue& value : devices) {
    const QJsonObject d = value.toObject();
    QString label = deviceLabel(d);
    if (d.value(QStringLiteral("local")).toBool()) label += QStringLiteral(" (этот компьютер)");
    auto* item = new QTreeWidgetItem({label, d.value(QStringLiteral("address")).toString(),
                                      handshake(d.value(QStringLiteral("handshake")).toInteger()),
                                      bytes(d.value(QStringLiteral("rx")).toInteger()),
                                      bytes(d.value(QStringLiteral("tx")).toInteger())});
    item->setData(0, kDeviceRole, d);
    deviceList->addTopLevelItem(item);
  }
  for (int c = 0; c < deviceList->columnCount(); ++c) deviceList->resizeColumnToContents(c);
  stateLabel->setText(devices.isEmpty() ? QStringLiteral("На сервере нет устройств")
                                        : QStringLiteral("Устройств: %1").arg(devices.size()));
}

void DevicesDialog::revokeSelected() {
  const auto selected = deviceList->selectedItems();
  if (selected.isEmpty()) return;
  const QJsonObject d = selected.first()->data(0, kDeviceRole).toJsonObject();
  const QString label = deviceLabel(d);
  const QString address = d.value(QStringLiteral("address")).toString();
  if (d.value(QStringLiteral("local")).toBool() &&
      !gui::ask(this, QMessageBox::Warning, QStringLiteral("Quorval"),
                QStringLiteral("«%1» — это устройство, этот компьютер. После отзыва он больше не сможет "
                               "подключаться к этому серверу через этот профиль. Всё равно продолжить?")
                    .arg(label)))
    return;
  if (!gui::ask(this, QMessageBox::Question, QStringLiteral("Отозвать устройство"),
                QStringLiteral("Отозвать устройство «%1» (%2)? Оно сразу отключится и больше не сможет "
                               "подключаться к серверу; остальные устройства останутся подключены.")
                    .arg(label, address)))
    return;
  stateLabel->setText(QStringLiteral("Отзыв устройства «%1»…").arg(label));
  QJsonObject fields{{QStringLiteral("server"), server()},
                     {QStringLiteral("device"), d.value(QStringLiteral("id")).toString()}};
  if (!approved.isEmpty()) fields.insert(QStringLiteral("approved"), approved);
  rpc(QStringLiteral("revoke"), fields, [this, label](const QJsonValue&) {
    stateLabel->setText(QStringLiteral("Устройство «%1» отозвано").arg(label));
    list();
  });
}

}  // namespace quorval::gui
