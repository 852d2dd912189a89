// SPDX-License-Identifier: GPL-3.0-or-later
// The main window and the add-connection flows: look, selection, export, delete, import, the server
// form, host-key approval and installation, with a stand-in control service.
#include "gui/window.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "gui/add_flows.h"
#include "gui/host_key_dialog.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

using Fields = QMap<QString, QString>;

QWidget* fieldFor(QDialog* dialog, const QString& label) {
  auto* form = qobject_cast<QFormLayout*>(dialog->layout());
  if (!form) return nullptr;
  for (int row = 0; row < form->rowCount(); ++row) {
    auto* item = form->itemAt(row, QFormLayout::LabelRole);
    auto* text = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    if (text && text->text() == label) return form->itemAt(row, QFormLayout::FieldRole)->widget();
  }
  return nullptr;
}

void setField(QDialog* dialog, const QString& label, const QString& value) {
  QWidget* field = fieldFor(dialog, label);
  if (auto* line = qobject_cast<QLineEdit*>(field)) line->setText(value);
  if (auto* area = qobject_cast<QPlainTextEdit*>(field)) area->setPlainText(value);
}

QPushButton* buttonWithText(QWidget* parent, const QString& text) {
  for (auto* button : parent->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

// Fills the server form with the given fields (by row label) and presses "Продолжить".
ModalDriver::Step fillServerForm(Fields fields) {
  return [fields](QWidget* widget) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (!dialog || dialog->windowTitle() != QStringLiteral("Установка Quorval на сервер")) return false;
    for (auto it = fields.begin(); it != fields.end(); ++it) setField(dialog, it.key(), it.value());
    buttonWithText(dialog, QStringLiteral("Продолжить"))->click();
    return true;
  };
}

const QString kServerMenu = QStringLiteral("Установить на сервер по SSH");
const QString kImportMenu = QStringLiteral("Импортировать ygg://");
const QString kFingerprint = QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");

bool onlyLogEnabled(const Window& w) {
  return !w.profileBox->isEnabled() && !w.addButton->isEnabled() && !w.deleteButton->isEnabled() &&
         !w.exportButton->isEnabled() && !w.powerButton->isEnabled() && w.logButton->isEnabled();
}

bool allEnabled(const Window& w) {
  return w.profileBox->isEnabled() && w.addButton->isEnabled() && w.deleteButton->isEnabled() &&
         w.exportButton->isEnabled() && w.powerButton->isEnabled() && w.logButton->isEnabled();
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void startsIdle() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {"Дом <&>", "Работа"}, 1)));
    Window window(standIns.corePath());
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("Quorval · 0.1.0"));
    QCOMPARE(window.size(), QSize(460, 720));
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
    QCOMPARE(window.powerButton->size(), QSize(180, 180));
    QCOMPARE(window.addButton->size(), QSize(52, 52));
    QVERIFY(allEnabled(window));
    QTRY_COMPARE(window.profileBox->count(), 2);
    QCOMPARE(window.profileBox->itemText(0), QStringLiteral("Дом <&>"));
    QCOMPARE(window.profileBox->currentIndex(), 1);

    QVERIFY(window.logView->isHidden());
    QTest::mouseClick(window.logButton, Qt::LeftButton);
    QVERIFY(window.logView->isVisible());
    QTest::mouseClick(window.logButton, Qt::LeftButton);
    QVERIFY(window.logView->isHidden());
  }

  // Without a current row, power opens the add menu, and export and delete send nothing.
  void noCurrentRow_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("selected");
    QTest::newRow("no profiles") << QStringList() << 0;
    QTest::newRow("selected past the end") << QStringList({"A", "B"}) << 2;
    QTest::newRow("selected negative") << QStringList({"A"}) << -1;
  }

  void noCurrentRow() {
    QFETCH(QStringList, names);
    QFETCH(int, selected);
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\nwrite {\"data\":null,\"id\":2}\\n\nread\n")
                      .arg(listAnswer(1, names, selected)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(standIns.ops(), QStringList({"list"}));
    QTRY_COMPARE(window.profileBox->count(), names.size());
    QCOMPARE(window.profileBox->currentIndex(), -1);

    QTest::mouseClick(window.exportButton, Qt::LeftButton);
    QTest::mouseClick(window.deleteButton, Qt::LeftButton);
    driver.then(chooseMenu(kImportMenu));
    driver.then(enterText(QStringLiteral("ygg://v1/x#y")));
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "import", "list"}));
    QCOMPARE(driver.seen[0].kind, QStringLiteral("menu"));
    QCOMPARE(driver.seen[0].text, kImportMenu + "|" + kServerMenu + "|Устройства сервера…");
    QCOMPARE(standIns.requests()[1].value("id").toInt(), 2);
  }

  void exportShowsTheLink() {
    const QString link = QStringLiteral("ygg://v1/c2VhbGVk-cHJvZmlsZQ#a2V5");
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\nwrite {\"data\":\"%2\",\"id\":2}\\n\n")
                      .arg(listAnswer(1, {"A", "B"}, 1), link));
    ModalDriver driver;
    QString shown;
    QSize size;
    QString note;
    bool readOnly = false;
    QApplication::clipboard()->clear();
    driver.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      shown = dialog->findChild<QPlainTextEdit*>()->toPlainText();
      readOnly = dialog->findChild<QPlainTextEdit*>()->isReadOnly();
      size = dialog->size();
      note = dialog->findChild<QLabel*>()->text();
      buttonWithText(dialog, QStringLiteral("Копировать"))->click();
      dialog->reject();
      return true;
    });
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 2);
    QTest::mouseClick(window.exportButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(driver.seen[0].title, QStringLiteral("Ключ подключения ygg://"));
    QCOMPARE(shown, link);
    QVERIFY(readOnly);
    QCOMPARE(size, QSize(620, 260));
    QCOMPARE(note, QStringLiteral("Полная ссылка даёт доступ к VPN.\nОдин профиль используйте на одном "
                                  "устройстве одновременно."));
    QCOMPARE(QApplication::clipboard()->text(), link);
    QCOMPARE(standIns.requests()[1].value("index").toInt(), 1);
    QCOMPARE(window.logView->toPlainText(), QString());  // the link is a secret
  }

  void deleteAsksFirst() {
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\nread\nwrite {\"data\":null,\"id\":2}\\n\nread\nwrite %2\\n\n")
            .arg(listAnswer(1, {"A", "B"}, 1), listAnswer(3, {"A"}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 2);
    driver.then(pressButton(QMessageBox::No));
    QTest::mouseClick(window.deleteButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(driver.seen[0].title, QStringLiteral("Удалить профиль"));
    QCOMPARE(driver.seen[0].text, QStringLiteral("Удалить локальный профиль? Доступ на сервере сохранится."));
    driver.then(pressButton(QMessageBox::Yes));
    QTest::mouseClick(window.deleteButton, Qt::LeftButton);
    QTRY_COMPARE(window.profileBox->count(), 1);
    QCOMPARE(standIns.ops(), QStringList({"list", "delete", "list"}));
    QCOMPARE(standIns.requests()[1].value("index").toInt(), 1);
  }

  // The link goes out exactly as typed, even empty; a refused link shows the service's error.
  void importSendsTheText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("ops");
    QTest::newRow("link with spaces and a line end")
        << QStringLiteral("  ygg://v1/abc#def\n") << QStringLiteral("{\"data\":null,\"id\":2}")
        << QStringList({"list", "import", "list"});
    QTest::newRow("empty") << QString()
                           << QStringLiteral(
                                  "{\"data\":null,\"error\":\"неверная ссылка ygg://v1/\",\"id\":2}")
                           << QStringList({"list", "import"});
  }

  void importSendsTheText() {
    QFETCH(QString, text);
    QFETCH(QString, answer);
    QFETCH(QStringList, ops);
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\nwrite %2\\n\nread\nwrite %3\\n\n")
                      .arg(listAnswer(1, {}, 0), answer, listAnswer(3, {"Новый"}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(standIns.ops().size(), 1);
    driver.then(chooseMenu(kImportMenu));
    driver.then(enterText(text));
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), ops);
    QCOMPARE(driver.seen[1].title, QStringLiteral("Импорт подключения"));
    QCOMPARE(driver.seen[1].text, QStringLiteral("Вставьте полную ссылку ygg://"));
    QCOMPARE(standIns.requests()[1].value("link").toString(), text);
    if (ops.size() == 3) {
      QTRY_COMPARE(window.profileBox->currentText(), QStringLiteral("Новый"));
    } else {
      QTRY_COMPARE(driver.seen.size(), 3);
      QCOMPARE(driver.seen[2].text, QStringLiteral("неверная ссылка ygg://v1/"));
    }
  }

  void importCancelledSendsNothing() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\n").arg(listAnswer(1, {}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    driver.then(chooseMenu(kImportMenu));
    driver.then(dismiss());
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    driver.then(dismiss());  // the menu, closed without a choice
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QTest::qWait(100);
    QCOMPARE(standIns.ops(), QStringList({"list"}));
  }

  // What the form sends: host and user trimmed, the rest exactly as typed, the port as a number or 0,
  // the peers one per non-empty trimmed line.
  void serverFormSends_data() {
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QJsonObject>("changes");
    QTest::newRow("defaults") << Fields{{"IP / домен / Ygg IPv6", " 203.0.113.5 "}}
                              << QJsonObject{{"host", "203.0.113.5"}};
    QTest::newRow("kept as typed")
        << Fields{{"Название", " Мой  VPS "},        {"IP / домен / Ygg IPv6", "\t200:1234::1\n"},
                  {"Пользователь", " admin "},       {"Пароль SSH", " p w "},
                  {"Или приватный ключ", "KEY\n"},   {"Пароль ключа", " k "},
                  {"Пароль sudo (если нужен)", "s "}}
        << QJsonObject{{"name", " Мой  VPS "}, {"host", "200:1234::1"},  {"user", "admin"},
                       {"password", " p w "},  {"private_key", "KEY\n"}, {"key_password", " k "},
                       {"sudo_password", "s "}};
    QTest::newRow("port with letters") << Fields{{"SSH порт", "22a"}} << QJsonObject{{"port", 0}};
    QTest::newRow("port past 32 bits") << Fields{{"SSH порт", "2147483648"}} << QJsonObject{{"port", 0}};
    QTest::newRow("port 2222") << Fields{{"SSH порт", "2222"}} << QJsonObject{{"port", 2222}};
    QTest::newRow("peers trimmed")
        << Fields{{"Пиры Yggdrasil", "\n  tcp://a.example:1  \n\n tls://[200::1]:2\n \n"}}
        << QJsonObject{{"peers", QJsonArray{"tcp://a.example:1", "tls://[200::1]:2"}}};
    QTest::newRow("no peers") << Fields{{"Пиры Yggdrasil", ""}} << QJsonObject{{"peers", QJsonArray{}}};
  }

  void serverFormSends() {
    QFETCH(Fields, fields);
    QFETCH(QJsonObject, changes);
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\n").arg(listAnswer(1, {}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    driver.then(chooseMenu(kServerMenu));
    driver.then(fillServerForm(fields));
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "hostkey"}));
    QJsonObject expected{{"name", "Мой VPS"},
                         {"host", ""},
                         {"port", 22},
                         {"user", "root"},
                         {"password", ""},
                         {"private_key", ""},
                         {"key_password", ""},
                         {"sudo_password", ""},
                         {"peers", QJsonArray{QString::fromLatin1(kDefaultServerPeer)}}};
    for (auto it = changes.begin(); it != changes.end(); ++it) expected[it.key()] = it.value();
    QCOMPARE(standIns.requests()[1].value("server").toObject(), expected);
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Проверка SSH сервера…"));
    QVERIFY(onlyLogEnabled(window));
  }

  void serverFormLooks() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {}, 0)));
    ModalDriver driver;
    QStringList labels;
    QStringList masked;
    QString placeholder;
    QString note;
    driver.then(chooseMenu(kServerMenu));
    driver.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      auto* form = qobject_cast<QFormLayout*>(dialog->layout());
      for (int row = 0; row < form->rowCount(); ++row) {
        if (auto* item = form->itemAt(row, QFormLayout::LabelRole)) {
          const QString label = qobject_cast<QLabel*>(item->widget())->text();
          labels.append(label);
          auto* line = qobject_cast<QLineEdit*>(fieldFor(dialog, label));
          if (line && line->echoMode() == QLineEdit::Password) masked.append(label);
        } else if (auto* item = form->itemAt(row, QFormLayout::SpanningRole)) {
          if (auto* text = qobject_cast<QLabel*>(item->widget())) note = text->text();
        }
      }
      placeholder = qobject_cast<QPlainTextEdit*>(fieldFor(dialog, "Или приватный ключ"))->placeholderText();
      dialog->reject();
      return true;
    });
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(labels, QStringList({"Название", "IP / домен / Ygg IPv6", "SSH порт", "Пользователь",
                                  "Пароль SSH", "Или приватный ключ", "Пароль ключа",
                                  "Пароль sudo (если нужен)", "Пиры Yggdrasil"}));
    QCOMPARE(masked, QStringList({"Пароль SSH", "Пароль ключа", "Пароль sudo (если нужен)"}));
    QCOMPARE(placeholder, QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
    QCOMPARE(note,
             QStringLiteral("VPS: Debian / Ubuntu, root или sudo.\nБудут установлены Yggdrasil и отдельный "
                            "WireGuard.\nУчётные данные SSH не сохраняются."));
    QCOMPARE(driver.seen[1].title, QStringLiteral("Установка Quorval на сервер"));
    QTest::qWait(100);
    QCOMPARE(standIns.ops(), QStringList({"list"}));  // cancelled: nothing sent
    QVERIFY(allEnabled(window));
  }

  void installFlow() {
    StandIns standIns;
    standIns.core(
        QStringLiteral(
            "read\nwrite %1\\n\n"
            "answer hostkey {\"fingerprint\":\"%2\",\"known\":\"new\",\"type\":\"ssh-ed25519\"}\n"
            "read\nwrite {\"text\":\"Установка Yggdrasil\",\"type\":\"progress\"}\\n\n"
            "waitfile {dir}/go\n"
            "write {\"text\":\"Регистрация клиента\",\"type\":\"progress\"}\\n{\"data\":null,\"id\":3}\\n\n"
            "read\nwrite %3\\n\n")
            .arg(listAnswer(1, {"Старый"}, 0), kFingerprint, listAnswer(4, {"Старый", "Мой VPS"}, 1)));
    ModalDriver driver;
    Window window(standIns.corePath());
    bool busyWhileAsked = false;
    QString defaultButton;
    driver.then(chooseMenu(kServerMenu));
    driver.then(fillServerForm({{"IP / домен / Ygg IPv6", "vps.example"}, {"Пароль SSH", "s3cr3t-pass"}}));
    driver.then([&](QWidget* widget) {
      auto* question = dynamic_cast<HostKeyDialog*>(widget);
      if (!question) return false;
      busyWhileAsked = onlyLogEnabled(window);
      for (auto* button : question->findChildren<QPushButton*>())
        if (button->isDefault()) defaultButton = button->text();
      return pressButton(QMessageBox::Yes)(question);
    });
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Установка Yggdrasil"));
    QVERIFY(busyWhileAsked);
    QVERIFY(onlyLogEnabled(window));
    QCOMPARE(driver.seen[2].title, QStringLiteral("Проверка SSH сервера"));
    QCOMPARE(driver.seen[2].text,
             "vps.example\nКлюч сервера ssh-ed25519, отпечаток:\n" + kFingerprint +
                 "\nСверьте отпечаток с сервером. Доверять этому ключу и установить Quorval?");
    QCOMPARE(defaultButton, box_no_text());
    const QJsonObject install = standIns.requests()[2];
    QCOMPARE(install.value("op").toString(), QStringLiteral("install"));
    QCOMPARE(install.value("approved").toString(), kFingerprint);
    QCOMPARE(install.value("server"), standIns.requests()[1].value("server"));

    standIns.touch("go");
    QTRY_COMPARE(driver.seen.size(), 4);
    QCOMPARE(driver.seen[3].title, QStringLiteral("Quorval"));
    QCOMPARE(driver.seen[3].text,
             QStringLiteral("Подключение добавлено. Нажмите кнопку питания или экспортируйте "
                            "ygg:// для другого устройства."));
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Сервер готов"));
    QTRY_COMPARE(window.profileBox->currentText(), QStringLiteral("Мой VPS"));
    QVERIFY(allEnabled(window));
    QCOMPARE(window.logView->toPlainText(), QStringLiteral("Установка Yggdrasil\nРегистрация клиента"));
    QTest::qWait(100);
    QCOMPARE(driver.seen.size(), 4);  // the information box once
  }

  // Declining the key or an error answer ends the flow with every control usable and nothing more sent.
  void fingerprintNotApproved_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("warning");
    QTest::newRow("declined")
        << QStringLiteral(
               "{\"data\":{\"fingerprint\":\"%1\",\"known\":\"new\",\"type\":\"ssh-rsa\"},"
               "\"id\":2}")
               .arg(kFingerprint)
        << QStringLiteral("Не подключено") << QString();
    QTest::newRow("error answer") << QStringLiteral(
                                         "{\"data\":null,\"error\":\"SSH: connection refused\",\"id\":2}")
                                  << QStringLiteral("Проверка SSH сервера…")
                                  << QStringLiteral("SSH: connection refused");
  }

  void fingerprintNotApproved() {
    QFETCH(QString, answer);
    QFETCH(QString, status);
    QFETCH(QString, warning);
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\nread\nwrite %2\\n\nread\nwrite {\"data\":null,\"id\":3}\\n\n"
                       "read\nwrite %3\\n\n")
            .arg(listAnswer(1, {}, 0), answer, listAnswer(4, {}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    driver.then(chooseMenu(kServerMenu));
    driver.then(fillServerForm({{"IP / домен / Ygg IPv6", "vps.example"}}));
    if (warning.isEmpty()) driver.then(pressButton(QMessageBox::No));
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(driver.seen.size(), 3);
    if (!warning.isEmpty()) QCOMPARE(driver.seen[2].text, warning);
    QTRY_VERIFY(allEnabled(window));
    QCOMPARE(window.statusLabel->text(), status);
    // The next request is the user's own: nothing was sent on the flow's behalf.
    driver.then(chooseMenu(kImportMenu));
    driver.then(enterText(QStringLiteral("ygg://v1/a#b")));
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "hostkey", "import", "list"}));
  }

  void readKeyFileLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("empty") << qint64(0) << true;
    QTest::newRow("one byte under 1 MiB") << kMaxKeyFileSize << true;
    QTest::newRow("1 MiB") << kMaxKeyFileSize + 1 << false;
  }

  void readKeyFileLimit() {
    QFETCH(qint64, size);
    QFETCH(bool, loaded);
    QTemporaryDir dir;
    const QString path = dir.filePath("id_ed25519");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'k'));
    file.close();
    const auto text = readKeyFile(path);
    QCOMPARE(text.has_value(), loaded);
    if (loaded) QCOMPARE(text->size(), size);
    QVERIFY(!readKeyFile(dir.filePath("missing")));
  }

  // The form's file button loads a key file into the key area.
  void keyFromFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath("id_ed25519");
    const QString key =
        QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nключ\n-----END OPENSSH PRIVATE KEY-----\n");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(key.toUtf8());
    file.close();

    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\n").arg(listAnswer(1, {}, 0)));
    ModalDriver driver;
    QString chooserTitle;
    driver.then(chooseMenu(kServerMenu));
    driver.then([](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      QMetaObject::invokeMethod(buttonWithText(dialog, QStringLiteral("Прочитать ключ из файла…")), "click",
                                Qt::QueuedConnection);
      return true;
    });
    driver.then([&](QWidget* widget) {
      auto* chooser = qobject_cast<QFileDialog*>(widget);
      if (!chooser) return false;
      chooserTitle = chooser->windowTitle();
      chooser->selectFile(path);
      static_cast<QDialog*>(chooser)->accept();
      return true;
    });
    driver.then(fillServerForm({}));
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "hostkey"}));
    QCOMPARE(chooserTitle, QStringLiteral("Приватный ключ"));
    QCOMPARE(standIns.requests()[1].value("server").toObject().value("private_key").toString(), key);
  }

 private:
  static QString box_no_text() {
    QMessageBox box;
    return box.addButton(QMessageBox::No)->text();
  }
};

QUORVAL_GUI_TEST_MAIN(WindowTest)
#include "window_test.moc"
