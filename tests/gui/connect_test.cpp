// SPDX-License-Identifier: GPL-3.0-or-later
// Connecting through pkexec: the privileged process's start, its status events and exit, the power
// button's look, disconnecting, and closing the window while a tunnel is starting or up.
#include <QComboBox>
#include <QJsonDocument>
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

const QString kVpnData = QStringLiteral(
    "{\"profile\":{\"name\":\"Дом\",\"private_key\":\"c2VjcmV0LWtleS1ub3Qtc2hvd24=\",\"port\":51840},"
    "\"seed\":\"00ff00ff\"}");

// A control service with one profile that answers the vpn request; it leaves the rest unanswered.
QString coreWithProfile() {
  return QStringLiteral("read\nwrite %1\\n\nread\nwrite {\"data\":%2,\"id\":2}\\n\n")
      .arg(listAnswer(1, {"Дом"}, 0), kVpnData);
}

QString vpnEvent(bool connected, const QString& diagnostics, const QString& text) {
  return QStringLiteral(
             "write {\"connected\":%1,\"diagnostics\":\"%2\",\"text\":\"%3\",\"type\":\"vpn\"}\\n\n")
      .arg(connected ? "true" : "false", diagnostics, text);
}

struct Controls {
  bool profileBox, add, del, exp, power;
  bool operator==(const Controls&) const = default;
};

Controls controls(const Window& w) {
  return {w.profileBox->isEnabled(), w.addButton->isEnabled(), w.deleteButton->isEnabled(),
          w.exportButton->isEnabled(), w.powerButton->isEnabled()};
}

constexpr Controls kIdle{true, true, true, true, true};
constexpr Controls kTunnel{false, false, false, true, true};

QRgb centreOf(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  return image.pixel(image.width() / 2, image.height() / 4) & 0xffffff;
}

}  // namespace

class ConnectTest : public QObject {
  Q_OBJECT

 private slots:
  void connectAndDisconnect() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(QStringLiteral("read\nwaitfile {dir}/go\n") +
                 vpnEvent(false, "", "Подключение к Yggdrasil…") +
                 vpnEvent(false, "", "Проверка WireGuard…") + vpnEvent(true, "rx 10 tx 20", "Подключено") +
                 QStringLiteral("waiteof\nexit 0\n"));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    const QRgb idleFace = centreOf(window.powerButton);
    QCOMPARE(idleFace, qRgb(0x10, 0x3a, 0x3f) & 0xffffff);

    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Ожидаем разрешение администратора…"));
    QVERIFY(controls(window) == kTunnel);
    standIns.touch("go");
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Подключено"));
    QVERIFY(window.powerButton->property("active").toBool());
    QCOMPARE(window.diagnosticsLabel->text(), QStringLiteral("rx 10 tx 20"));
    QCOMPARE(centreOf(window.powerButton), qRgb(0x46, 0xe5, 0xcf) & 0xffffff);
    QVERIFY(controls(window) == kTunnel);

    // pkexec got the core's own path and --vpn; the core got the vpn answer's data as one line.
    QCOMPARE(standIns.log("PKEXEC").value(0), QStringLiteral("args ") + standIns.corePath() + " --vpn");
    const QStringList vpnLog = standIns.log("VPN");
    QCOMPARE(vpnLog.value(1).left(3), QStringLiteral("in "));
    QCOMPARE(QJsonDocument::fromJson(vpnLog.value(1).mid(3).toUtf8()),
             QJsonDocument::fromJson(kVpnData.toUtf8()));
    QVERIFY(!window.logView->toPlainText().contains("c2VjcmV0"));

    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Отключение…"));
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
    QCOMPARE(standIns.log("VPN").last(), QStringLiteral("eof"));
    QVERIFY(!window.powerButton->property("active").toBool());
    QCOMPARE(centreOf(window.powerButton), idleFace);
    QCOMPARE(window.diagnosticsLabel->text(), QStringLiteral("rx 10 tx 20"));  // kept after the end
    QVERIFY(controls(window) == kIdle);
    QVERIFY(driver.seen.isEmpty());
  }

  void statusEventWithoutMembers() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(
        QStringLiteral("read\n") + vpnEvent(true, "rx 1", "Подключено") +
        QStringLiteral("waitfile {dir}/go\nwrite {\"text\":\"Переподключение…\",\"type\":\"vpn\"}\\n\n"));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_VERIFY(window.powerButton->property("active").toBool());
    standIns.touch("go");
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Переподключение…"));
    QVERIFY(!window.powerButton->property("active").toBool());
    QCOMPARE(window.diagnosticsLabel->text(), QString());
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
  }

  // Refusals and failures of the privileged side end in the status line and the log, never a box.
  void privilegedFailure_data() {
    QTest::addColumn<QString>("pkexec");
    QTest::addColumn<QString>("vpn");
    QTest::addColumn<QString>("log");
    QTest::newRow("refused at the prompt")
        << QStringLiteral("stderr Error executing command as another user: Not authorized <&>\\n\nexit 126\n")
        << QString() << QStringLiteral("Error executing command as another user: Not authorized <&>");
    QTest::newRow("error line, then status 1")
        << QString()
        << QStringLiteral("read\n") + vpnEvent(false, "", "Подключение к Yggdrasil…") +
               QStringLiteral(
                   "write {\"error\":\"нет /dev/net/tun\",\"type\":\"error\"}\\n\n"
                   "stderr нет /dev/net/tun\\n\nexit 1\n")
        << QStringLiteral("нет /dev/net/tun");  // the event and standard error say it once between them
    QTest::newRow("standard error adds to the event")
        << QString()
        << QStringLiteral(
               "read\nwrite {\"error\":\"нет /dev/net/tun\",\"type\":\"error\"}\\n\n"
               "stderr warning: low memory\\nнет /dev/net/tun\\n\nexit 1\n")
        << QStringLiteral("нет /dev/net/tun\nwarning: low memory");
  }

  void privilegedFailure() {
    QFETCH(QString, pkexec);
    QFETCH(QString, vpn);
    QFETCH(QString, log);
    StandIns standIns;
    standIns.core(coreWithProfile());
    if (!pkexec.isEmpty()) standIns.pkexec(pkexec);
    if (!vpn.isEmpty()) standIns.vpn(vpn);
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не удалось подключиться"));
    QTRY_VERIFY(controls(window) == kIdle);
    QCOMPARE(window.logView->toPlainText(), log);
    QVERIFY(!window.powerButton->property("active").toBool());
    QVERIFY(driver.seen.isEmpty());
  }

  void pkexecCannotStart() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.hidePkexec();
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    const QString message =
        QStringLiteral("Не удалось запустить pkexec. Установите polkit и запустите агент авторизации.");
    QTRY_COMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen[0].text, message);
    // The administrator's prompt never came: the status says so, and the log says why.
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Не удалось подключиться"));
    const QStringList log = window.logView->toPlainText().split('\n');
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0], message);
    QVERIFY2(log[1].startsWith("pkexec: ") && log[1].size() > 8, qPrintable(log[1]));
    QVERIFY(controls(window) == kIdle);
  }

  // Closing while a tunnel is starting or up disconnects first and closes once the process has gone.
  void closeWhileTunnelActive_data() {
    QTest::addColumn<QString>("vpn");
    QTest::addColumn<QString>("statusBeforeClose");
    QTest::newRow("waiting for the administrator")
        << QStringLiteral("read\nwaiteof\nexit 0\n") << QStringLiteral("Ожидаем разрешение администратора…");
    QTest::newRow("connected") << QStringLiteral("read\n") + vpnEvent(true, "", "Подключено") +
                                      QStringLiteral("waiteof\nexit 0\n")
                               << QStringLiteral("Подключено");
  }

  void closeWhileTunnelActive() {
    QFETCH(QString, vpn);
    QFETCH(QString, statusBeforeClose);
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(vpn);
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), statusBeforeClose);
    QTRY_VERIFY(standIns.log("VPN").size() >= 2);  // the data line has arrived

    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Отключение…"));
    QTRY_VERIFY(!window.isVisible());
    QCOMPARE(standIns.log("VPN").last(), QStringLiteral("eof"));
    QTRY_COMPARE(standIns.log("CORE").last(), QStringLiteral("eof"));  // then the service's input closed
    QVERIFY(driver.seen.isEmpty());
  }

  // A second press before the first answer arrives does not start a second privileged process.
  void doublePressStartsOneTunnel() {
    StandIns standIns;
    standIns.core(
        QStringLiteral(
            "read\nwrite %1\\n\nread\nread\nwrite {\"data\":%2,\"id\":2}\\n{\"data\":%2,\"id\":3}\\n\n")
            .arg(listAnswer(1, {"Дом"}, 0), kVpnData));
    standIns.vpn(QStringLiteral("read\n") + vpnEvent(true, "", "Подключено"));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Подключено"));
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "vpn", "vpn"}));
    QTest::qWait(200);
    QCOMPARE(standIns.log("PKEXEC").filter(QStringLiteral("args")).size(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
  }
};

QUORVAL_GUI_TEST_MAIN(ConnectTest)
#include "connect_test.moc"
