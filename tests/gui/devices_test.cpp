// SPDX-License-Identifier: GPL-3.0-or-later
// "Устройства сервера…": the host-key question, the device list and revocation with its
// confirmations, against a stand-in control service.
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "gui/devices_dialog.h"
#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

const QString kFingerprint = QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
const QString kMine = QString(32, QLatin1Char('a'));
const QString kOther = QString(32, QLatin1Char('e'));

QString device(const QString& id, const QString& address, bool local, const QString& name) {
  return QStringLiteral(
             R"({"address":"%1","handshake":1700000000,"id":"%2","local":%3,"name":"%4","rx":2048,"tx":10})")
      .arg(address, id, local ? "true" : "false", name);
}

// A box step that keeps the box's text and presses a button.
ModalDriver::Step answerBox(QString* text, QMessageBox::StandardButton button) {
  return [text, button](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (!box) return false;
    *text = box->windowTitle() + QStringLiteral("|") + box->text();
    box->button(button)->click();
    return true;
  };
}

// A step on the devices dialog once it holds `count` devices: picks the row whose label starts with
// `label` and presses "Отозвать…".
ModalDriver::Step revokeRow(int count, QString label) {
  return [count, label](QWidget* widget) {
    auto* dialog = dynamic_cast<DevicesDialog*>(widget);
    if (!dialog || dialog->deviceList->topLevelItemCount() != count) return false;
    for (int i = 0; i < count; ++i) {
      QTreeWidgetItem* item = dialog->deviceList->topLevelItem(i);
      if (item->text(0).startsWith(label)) dialog->deviceList->setCurrentItem(item);
    }
    if (!dialog->revokeButton->isEnabled()) return false;
    // Pressed after this step, so the confirmation it opens meets the driver afresh.
    QTimer::singleShot(0, dialog->revokeButton, &QPushButton::click);
    return true;
  };
}

}  // namespace

class DevicesTest : public QObject {
  Q_OBJECT

 private slots:
  void listsAndRevokesWithConfirmation() {
    StandIns standIns;
    const QString list = QStringLiteral(R"({"data":{"devices":[%1]},"id":%2})");
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {"Мой VPS"}, 0)) +
        QStringLiteral(
            "read\nwrite {\"data\":{\"fingerprint\":\"%1\",\"known\":\"new\",\"type\":\"ssh-ed25519\"},"
            "\"id\":2}\\n\n")
            .arg(kFingerprint) +
        QStringLiteral("read\nwrite %1\\n\n")
            .arg(list.arg(device(kMine, "10.89.0.2", true, "Мой VPS") + "," +
                          device(kOther, "10.89.0.3", false, ""))
                     .arg(3)) +
        QStringLiteral(
            "read\nwrite {\"text\":\"SSH: подключение и аутентификация…\",\"type\":\"progress\"}\\n"
            "{\"data\":null,\"id\":4}\\n\n") +
        QStringLiteral("read\nwrite %1\\n\n")
            .arg(list.arg(device(kMine, "10.89.0.2", true, "Мой VPS")).arg(5)));
    ModalDriver driver;
    QString question, confirm, warning;
    QStringList shown;
    driver.then(chooseMenu(QStringLiteral("Устройства сервера…")));
    driver.then([](QWidget* widget) {
      auto* dialog = dynamic_cast<DevicesDialog*>(widget);
      if (!dialog) return false;
      auto* form = dialog->findChild<QFormLayout*>();
      qobject_cast<QLineEdit*>(form->itemAt(0, QFormLayout::FieldRole)->widget())->setText(" 203.0.113.5 ");
      dialog->showButton->click();
      return true;
    });
    driver.then(answerBox(&question, QMessageBox::Yes));
    driver.then([&shown](QWidget* widget) {
      auto* dialog = dynamic_cast<DevicesDialog*>(widget);
      if (!dialog || dialog->deviceList->topLevelItemCount() != 2) return false;
      for (int i = 0; i < 2; ++i) {
        QTreeWidgetItem* item = dialog->deviceList->topLevelItem(i);
        QStringList row;
        for (int c = 0; c < 5; ++c) row.append(item->text(c));
        shown.append(row.join(QLatin1Char('|')));
      }
      return revokeRow(2, QStringLiteral("устройство eeeeeeee"))(widget);
    });
    driver.then(answerBox(&confirm, QMessageBox::Yes));
    driver.then(revokeRow(1, QStringLiteral("Мой VPS")));
    driver.then(answerBox(&warning, QMessageBox::No));
    driver.then([](QWidget* widget) {
      auto* dialog = dynamic_cast<DevicesDialog*>(widget);
      if (!dialog) return false;
      dialog->reject();
      return true;
    });

    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());

    QVERIFY2(question.contains(QStringLiteral("ssh-ed25519 ") + kFingerprint), qPrintable(question));
    QVERIFY(question.startsWith(QStringLiteral("Проверка SSH сервера|203.0.113.5\n")));
    QCOMPARE(shown.size(), 2);
    QVERIFY2(shown[0].startsWith(QStringLiteral("Мой VPS (этот компьютер)|10.89.0.2|")),
             qPrintable(shown[0]));
    QVERIFY2(shown[1].endsWith(QStringLiteral("|2.0 КиБ|10 Б")), qPrintable(shown[1]));
    QVERIFY2(
        confirm.startsWith(QStringLiteral("Отозвать устройство|Отозвать устройство «устройство eeeeeeee» "
                                          "(10.89.0.3)?")),
        qPrintable(confirm));
    QVERIFY2(warning.contains(QStringLiteral("«Мой VPS» — это устройство, этот компьютер")),
             qPrintable(warning));

    // The approved key travels with every request after the question; the own device was not revoked.
    QCOMPARE(standIns.ops(), QStringList({"list", "hostkey", "clients", "revoke", "clients"}));
    const auto requests = standIns.requests();
    QCOMPARE(requests[1].value("server").toObject().value("host").toString(), QStringLiteral("203.0.113.5"));
    QVERIFY(!requests[1].contains("approved"));
    QCOMPARE(requests[2].value("approved").toString(), kFingerprint);
    QCOMPARE(requests[3].value("device").toString(), kOther);
    QCOMPARE(requests[3].value("approved").toString(), kFingerprint);
  }

  void rememberedKeyAsksNothing() {
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {}, 0)) +
        QStringLiteral(
            "read\nwrite {\"data\":{\"fingerprint\":\"%1\",\"known\":\"remembered\",\"type\":\"ssh-rsa\"},"
            "\"id\":2}\\n\n")
            .arg(kFingerprint) +
        QStringLiteral("read\nwrite {\"data\":{\"devices\":[]},\"id\":3}\\n\n"));
    ModalDriver driver;
    QString state;
    bool revokeEnabled = true;
    bool asked = false;
    driver.then(chooseMenu(QStringLiteral("Устройства сервера…")));
    // One step: the dialog stays the open window throughout, since no question comes.
    driver.then([&](QWidget* widget) {
      auto* dialog = dynamic_cast<DevicesDialog*>(widget);
      if (!dialog) return false;
      if (!asked) {
        asked = true;
        dialog->showButton->click();
      }
      if (dialog->stateLabel->text() != QStringLiteral("На сервере нет устройств")) return false;
      state = dialog->stateLabel->text();
      revokeEnabled = dialog->revokeButton->isEnabled();
      dialog->reject();
      return true;
    });
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(state, QStringLiteral("На сервере нет устройств"));
    QVERIFY(!revokeEnabled);
    QCOMPARE(standIns.ops(), QStringList({"list", "hostkey", "clients"}));
    QVERIFY(!standIns.requests()[2].contains("approved"));
    for (const auto& seen : driver.seen) QVERIFY(seen.kind != QStringLiteral("box"));
  }
};

QUORVAL_GUI_TEST_MAIN(DevicesTest)
#include "devices_test.moc"
