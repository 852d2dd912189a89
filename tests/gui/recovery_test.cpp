// SPDX-License-Identifier: GPL-3.0-or-later
// Restoring the network from the window: a connection refused for an interrupted
// session's leftovers offers "Восстановить сеть", which runs the privileged recovery
// through pkexec; afterwards connecting works again. Other refusals offer nothing.
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

const QString kVpnData =
    QStringLiteral("{\"profile\":{\"name\":\"Дом\",\"port\":51840},\"seed\":\"00ff00ff\"}");
const QString kLeftover = QStringLiteral("осталась таблица quorval_client; завершите предыдущий сеанс");

// A control service with one profile that answers two vpn requests.
QString coreWithProfile() {
  return QStringLiteral(
             "read\nwrite %1\\n\nread\nwrite {\"data\":%2,\"id\":2}\\n\nread\nwrite "
             "{\"data\":%2,\"id\":3}\\n\n")
      .arg(listAnswer(1, {"Дом"}, 0), kVpnData);
}

QString refusedWith(const QString& error) {
  return QStringLiteral("read\nwrite {\"error\":\"%1\",\"type\":\"error\"}\\n\nexit 1\n").arg(error);
}

// Presses a message box's button by its text; records the box's text.
ModalDriver::Step pressNamed(const QString& name, QString* text = nullptr) {
  return [name, text](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (!box) return false;
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() != name) continue;
      if (text) *text = box->text();
      b->click();
      return true;
    }
    return false;
  };
}

}  // namespace

class RecoveryTest : public QObject {
  Q_OBJECT

 private slots:
  void leftoversOfferRecoveryAndThenConnectingWorks() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(refusedWith(kLeftover));
    standIns.recover(QStringLiteral("exit 0\n"));
    ModalDriver driver;
    QString offered;
    driver.then(pressNamed(QStringLiteral("Восстановить сеть"), &offered));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Сеть восстановлена"));
    QVERIFY(offered.contains(kLeftover));
    // The recovery went through pkexec with the core's own path.
    QCOMPARE(standIns.log("RECOVER").value(0), QStringLiteral("args --vpn-recover"));
    QVERIFY(
        standIns.log("PKEXEC").contains(QStringLiteral("args ") + standIns.corePath() + " --vpn-recover"));
    QVERIFY(window.powerButton->isEnabled());

    standIns.vpn(
        QStringLiteral("read\nwrite {\"connected\":true,\"diagnostics\":\"\",\"text\":\"Подключено\","
                       "\"type\":\"vpn\"}\\n\nwaiteof\nexit 0\n"));
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Подключено"));
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
    QCOMPARE(driver.seen.size(), 1);
  }

  void declinedOfferRunsNothing() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(refusedWith(QStringLiteral("приоритеты маршрутов 28000/28010 заняты")));
    ModalDriver driver;
    driver.then(pressButton(QMessageBox::Cancel));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не удалось подключиться"));
    QVERIFY(standIns.log("RECOVER").isEmpty());
  }

  void failedRecoveryNamesWhatIsLeft() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(refusedWith(kLeftover));
    standIns.recover(refusedWith(QStringLiteral("таблица 51840 уже используется")).mid(5));
    ModalDriver driver;
    QString failure;
    driver.then(pressNamed(QStringLiteral("Восстановить сеть")));
    driver.then([&failure](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box || !box->button(QMessageBox::Ok)) return false;
      failure = box->text();
      box->button(QMessageBox::Ok)->click();
      return true;
    });
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(failure, QStringLiteral("Не удалось восстановить сеть: таблица 51840 уже используется"));
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
  }

  void otherRefusalsOfferNothing() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(refusedWith(QStringLiteral("Quorval уже подключается")));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не удалось подключиться"));
    QTest::qWait(300);
    QVERIFY(driver.seen.isEmpty());
    QVERIFY(window.logView->toPlainText().contains(QStringLiteral("Quorval уже подключается")));
  }
};

QUORVAL_GUI_TEST_MAIN(RecoveryTest)
#include "recovery_test.moc"
