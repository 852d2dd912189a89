// SPDX-License-Identifier: GPL-3.0-or-later
// The tunnel's figures in the window: the WireGuard line read from the diagnostics, the warning
// for a server that has stopped answering (and its end), and the throughput graph fed by each
// connected report. With QUORVAL_WINDOW_PICTURE set, the connected window is also saved there.
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cmath>

#include "gui/app.h"
#include "gui/tunnel_figures.h"
#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

const QString kVpnData = QStringLiteral("{\"profile\":{\"name\":\"Дом\"},\"seed\":\"00ff\"}");

QString coreWithProfile() {
  return QStringLiteral("read\nwrite %1\\n\nread\nwrite {\"data\":%2,\"id\":2}\\n\n")
      .arg(listAnswer(1, {"Дом"}, 0), kVpnData);
}

// The diagnostics text as the session writes it, escaped for a JSON string.
QString diagnostics(qint64 handshake, qint64 sent, qint64 received) {
  return QStringLiteral(
             "Ygg IP: 200:aaaa::1\\\\nWireGuard handshake=%1; sent=%2 received=%3\\\\n"
             "stack: in=10 out=12\\\\n")
      .arg(handshake)
      .arg(sent)
      .arg(received);
}

QString connectedEvent(const QString& diagnosticsText) {
  return QStringLiteral(
             "write "
             "{\"connected\":true,\"diagnostics\":\"%1\",\"text\":\"Подключено\",\"type\":\"vpn\"}\\n\n")
      .arg(diagnosticsText);
}

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

// Figures keep their unit with a no-break space; the tests read it as a space.
QString plain(QString text) { return text.replace(QChar::Nbsp, QLatin1Char(' ')); }

int countNearTeal(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      // Near the received line's teal (antialiased edges and text included).
      if (qAbs(qRed(image.pixel(x, y)) - 0x46) < 24 && qAbs(qGreen(image.pixel(x, y)) - 0xe5) < 24 &&
          qAbs(qBlue(image.pixel(x, y)) - 0xcf) < 24)
        ++count;
  return count;
}

}  // namespace

class TunnelTest : public QObject {
  Q_OBJECT

 private slots:
  void parseFigures_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("found");
    QTest::addColumn<qint64>("handshake");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("received");
    QTest::newRow("session's text")
        << "Ygg IP: 200::1\nWireGuard handshake=1767000000; sent=1234 received=98765\n"
           "stack: x\nerror one\n"
        << true << qint64(1767000000) << qint64(1234) << qint64(98765);
    QTest::newRow("before the first handshake")
        << "Ygg IP: 200::1\nWireGuard handshake=0; sent=0 received=0\n\n"
        << true << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("no WireGuard line") << "rx 10 tx 20" << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("line inside an error text")
        << "Ygg IP: 200::1\nnote: WireGuard handshake=5; sent=1 received=2" << false << qint64(0) << qint64(0)
        << qint64(0);
  }

  void parseFigures() {
    QFETCH(QString, text);
    QFETCH(bool, found);
    QFETCH(qint64, handshake);
    QFETCH(qint64, sent);
    QFETCH(qint64, received);
    const auto figures = parseTunnelFigures(text);
    QCOMPARE(figures.has_value(), found);
    if (!found) return;
    QCOMPARE(figures->handshake, handshake);
    QCOMPARE(figures->sent, sent);
    QCOMPARE(figures->received, received);
  }

  void warningAndTexts() {
    const qint64 t = 1767000000;
    QCOMPARE(silenceWarning({0, 0, 0}, t), QString());  // no handshake yet
    QCOMPARE(silenceWarning({t - kSilentHandshakeAge, 0, 0}, t), QString());
    QCOMPARE(silenceWarning({t - kSilentHandshakeAge - 1, 0, 0}, t),
             QStringLiteral("Нет ответа от сервера 181 с"));
    QCOMPARE(silenceWarning({t - 725, 0, 0}, t), QStringLiteral("Нет ответа от сервера 12 мин"));
    QCOMPARE(silenceWarning({t + 30, 0, 0}, t), QString());  // a clock that went back
    QCOMPARE(plain(formatBytes(0)), QStringLiteral("0 Б"));
    QCOMPARE(plain(formatBytes(1536)), QStringLiteral("1,5 КБ"));
    QCOMPARE(plain(formatBytes(qint64(52.1 * 1024 * 1024))), QStringLiteral("52,1 МБ"));
    QCOMPARE(plain(formatBytes(qint64(250) * 1024 * 1024)), QStringLiteral("250 МБ"));
    QCOMPARE(plain(formatBitRate(0)), QStringLiteral("0 бит/с"));
    QCOMPARE(plain(formatBitRate(100)), QStringLiteral("800 бит/с"));
    QCOMPARE(plain(formatBitRate(1.55e6)), QStringLiteral("12,4 Мбит/с"));
  }

  // Rates come from the counters' growth over the time between readings; a minute is kept.
  void graphPoints() {
    ThroughputGraph graph;
    graph.addSample(1000, 100, 50);
    QVERIFY(graph.points().isEmpty());
    graph.addSample(3000, 2100, 1050);
    QCOMPARE(graph.points().size(), 1);
    QCOMPARE(graph.points()[0].received, 1000.0);
    QCOMPARE(graph.points()[0].sent, 500.0);
    graph.addSample(3000, 2200, 1100);  // same moment: totals move, no point
    QCOMPARE(graph.points().size(), 1);
    QCOMPARE(graph.receivedTotal(), 2200);
    for (qint64 ms = 5000; ms <= 125000; ms += 2000) graph.addSample(ms, 2200 + ms, 1100);
    // One point at or beyond the left edge, the rest inside the minute.
    QVERIFY(graph.points()[0].ms <= 125000 - ThroughputGraph::kSpanMs);
    QVERIFY(graph.points()[1].ms > 125000 - ThroughputGraph::kSpanMs);
    QCOMPARE(graph.points().last().received, 1000.0);
    graph.addSample(127000, 10, 10);  // counters went back: a new tunnel
    QVERIFY(graph.points().isEmpty());
    QCOMPARE(graph.receivedTotal(), 10);
  }

  // A handshake older than WireGuard's reject time while connected shows the warning under the
  // status; a fresh handshake clears it; the status text and the layout stay as they are.
  void silentServerWarning() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    standIns.vpn(QStringLiteral("read\n") + connectedEvent(diagnostics(now() - 5, 100, 200)) +
                 QStringLiteral("waitfile {dir}/silent\n") +
                 connectedEvent(diagnostics(now() - 200, 100, 200)) +
                 QStringLiteral("waitfile {dir}/back\n") + connectedEvent(diagnostics(now(), 300, 400)) +
                 QStringLiteral("waitfile {dir}/silent-again\n") +
                 connectedEvent(diagnostics(now() - 400, 300, 400)) + QStringLiteral("waiteof\nexit 0\n"));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Подключено"));
    QCOMPARE(window.warningLabel->text(), QString());
    const QRect power = window.powerButton->geometry();

    standIns.touch("silent");
    QTRY_VERIFY(window.warningLabel->text().startsWith(QStringLiteral("Нет ответа от сервера ")));
    const int age = window.warningLabel->text().section(' ', 4, 4).toInt();
    QVERIFY2(age >= 200 && age <= 205, qPrintable(window.warningLabel->text()));
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Подключено"));
    QVERIFY(window.warningLabel->isVisible());
    QCOMPARE(window.powerButton->geometry(), power);

    standIns.touch("back");
    QTRY_COMPARE(window.warningLabel->text(), QString());

    standIns.touch("silent-again");
    QTRY_VERIFY(!window.warningLabel->text().isEmpty());
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
    QCOMPARE(window.warningLabel->text(), QString());  // no tunnel, no warning
  }

  // Each connected report adds a point; the graph shows while connected, with the totals under it,
  // and goes away with the tunnel.
  void graphFollowsReports() {
    StandIns standIns;
    standIns.core(coreWithProfile());
    QString vpn =
        QStringLiteral("read\n") + QStringLiteral(
                                       "write {\"connected\":false,\"diagnostics\":\"\",\"text\":\"Проверка "
                                       "WireGuard…\",\"type\":\"vpn\"}\\n\nwaitfile {dir}/go\n");
    for (int i = 0; i < 4; ++i)
      vpn += connectedEvent(diagnostics(now(), 1000 * i, 250000 * i)) + QStringLiteral("sleep 200\n");
    standIns.vpn(vpn + QStringLiteral("waiteof\nexit 0\n"));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    const QRect add = window.addButton->geometry();
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Проверка WireGuard…"));
    QVERIFY(window.throughputGraph->isHidden());

    standIns.touch("go");
    // Three readings after the first; two that a busy machine hands over in one read count as one.
    QTRY_COMPARE(window.throughputGraph->receivedTotal(), 750000);
    QVERIFY(window.throughputGraph->points().size() >= 2);
    QVERIFY(window.throughputGraph->isVisible());
    QCOMPARE(window.addButton->geometry(), add);  // its place was kept for it
    QCOMPARE(window.throughputGraph->receivedTotal(), 750000);
    QCOMPARE(window.throughputGraph->sentTotal(), 3000);
    for (const auto& point : window.throughputGraph->points()) {
      // 250 000 bytes in about 200 ms: about a megabyte a second, and received far above sent.
      QVERIFY(point.received > 100000);
      QVERIFY(point.received > 100 * point.sent);
    }
    QVERIFY2(plain(window.throughputGraph->caption()).contains(QStringLiteral("всего ↓ 732 КБ  ↑ 2,9 КБ")),
             qPrintable(window.throughputGraph->caption()));
    QVERIFY(countNearTeal(window.throughputGraph) > 20);

    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
    QVERIFY(window.throughputGraph->isHidden());
    QVERIFY(window.throughputGraph->points().isEmpty());
  }

  // The connected window with a minute of history, for the README (only when asked for).
  void connectedPicture() {
    const QString target = qEnvironmentVariable("QUORVAL_WINDOW_PICTURE");
    if (target.isEmpty()) QSKIP("QUORVAL_WINDOW_PICTURE is not set");
    StandIns standIns;
    standIns.core(coreWithProfile());
    // A minute of a download that speeds up and settles, with its acknowledgements going out; the
    // last reading is the one the status report carries.
    QList<double> shape;
    for (int i = 0; i < 30; ++i) shape.append(i < 8 ? 0.15 + 0.1 * i : 0.9 + 0.1 * std::sin(i * 0.9));
    const qint64 received = 84 * 1024 * 1024, sent = 9 * 1024 * 1024;
    qint64 r = received, s = sent;
    for (double level : shape) {
      r -= qint64(2 * 900000 * level);
      s -= qint64(2 * 40000 * level);
    }
    standIns.vpn(QStringLiteral("read\n") +
                 connectedEvent(QStringLiteral("Ygg IP: 201:3f4c:9b1e:77a0:d1c2:5e08:4b3a:aa17\\\\nWireGuard "
                                               "handshake=%1; sent=%2 received=%3\\\\nstack: "
                                               "in=81234 out=69011 dropped=0\\\\n")
                                    .arg(now() - 37)
                                    .arg(sent)
                                    .arg(received)) +
                 QStringLiteral("waiteof\nexit 0\n"));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_VERIFY(window.throughputGraph->isVisible());
    window.throughputGraph->clear();
    window.throughputGraph->addSample(0, r, s);
    for (int i = 0; i < shape.size(); ++i) {
      r += qint64(2 * 900000 * shape[i]);
      s += qint64(2 * 40000 * shape[i]);
      window.throughputGraph->addSample((i + 1) * 2000, r, s);
    }
    QCOMPARE(window.throughputGraph->receivedTotal(), received);
    QTest::qWait(50);
    QVERIFY(saveWindowImage(window, target));
    QTest::mouseClick(window.powerButton, Qt::LeftButton);
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Не подключено"));
  }
};

QUORVAL_GUI_TEST_MAIN(TunnelTest)
#include "tunnel_test.moc"
