// SPDX-License-Identifier: GPL-3.0-or-later
// The window's end of the control service: numbered requests, answers matched to callbacks, lines
// split or bunched across reads, error answers and events, re-entry while a box is open, and a core
// that is missing or stops.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

class ClientTest : public QObject {
  Q_OBJECT

 private slots:
  void requestsAreNumberedFromOne() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n"
                                 "read\nwrite {\"data\":\"ygg://v1/a#b\",\"id\":2}\\n\n"
                                 "read\nwrite {\"data\":null,\"id\":3}\\n\n"
                                 "read\nwrite %2\\n\n")
                      .arg(listAnswer(1, {"A", "B"}, 1), listAnswer(4, {"A"}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 2);
    QCOMPARE(window.profileBox->currentIndex(), 1);

    driver.then(dismiss());  // the export dialog
    QTest::mouseClick(window.exportButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    driver.then(pressButton(QMessageBox::Yes));
    QTest::mouseClick(window.deleteButton, Qt::LeftButton);
    QTRY_COMPARE(window.profileBox->count(), 1);

    const QList<QJsonObject> requests = standIns.requests();
    QCOMPARE(standIns.ops(), QStringList({"list", "export", "delete", "list"}));
    for (int i = 0; i < requests.size(); ++i) QCOMPARE(requests[i].value("id").toInt(), i + 1);
    QCOMPARE(requests[1].value("index").toInt(), 1);
    QCOMPARE(requests[2].value("index").toInt(), 1);
    QCOMPARE(requests[0].keys(), QStringList({"id", "op"}));
  }

  // Several lines in one read, lines that are not answers, and a line that ends in a later read.
  void linesBunchedAndSplit() {
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\n"
                       "write {\"text\":\"первый\",\"type\":\"progress\"}\\nnot json\\n[1,2]\\n{}\\n\\n"
                       "{\"data\":1,\"id\":99}\\n%1\\n{\"text\":\"вто\n"
                       "waitfile {dir}/go\n"
                       "write рой\",\"type\":\"progress\"}\\n\n")
            .arg(listAnswer(1, {"A"}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QCOMPARE(window.statusLabel->text(), QStringLiteral("первый"));
    standIns.touch("go");
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("второй"));
    QCOMPARE(window.logView->toPlainText(), QStringLiteral("первый\nвторой"));
    QVERIFY(driver.seen.isEmpty());
  }

  void errorsDropOnlyTheirCallback_data() {
    QTest::addColumn<QString>("errorLine");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("profilesAfterLateAnswer");
    // An answer with both error and data: its callback is dropped, a late answer for the id finds nothing.
    QTest::newRow("error answer with data")
        << QStringLiteral(
               "{\"data\":{\"profiles\":[{\"name\":\"X\"}],\"selected\":0},"
               "\"error\":\"<b>сломано</b> &amp; \",\"id\":1}")
        << QStringLiteral("<b>сломано</b> &amp; ") << 0;
    // An error event without id removes nothing: the list callback still runs.
    QTest::newRow("error event without id")
        << QStringLiteral("{\"error\":\"<i>ядро</i> &lt;\",\"type\":\"error\"}")
        << QStringLiteral("<i>ядро</i> &lt;") << 1;
  }

  void errorsDropOnlyTheirCallback() {
    QFETCH(QString, errorLine);
    QFETCH(QString, message);
    QFETCH(int, profilesAfterLateAnswer);
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nwaitfile {dir}/go\nwrite %2\\n\n")
                      .arg(errorLine, listAnswer(1, {"A"}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen[0].kind, QStringLiteral("box"));
    QCOMPARE(driver.seen[0].title, QStringLiteral("Quorval"));
    QCOMPARE(driver.seen[0].text, message);
    QCOMPARE(window.logView->toPlainText(), message);  // markup shown as typed
    standIns.touch("go");
    if (profilesAfterLateAnswer) {
      QTRY_COMPARE(window.profileBox->count(), profilesAfterLateAnswer);
    } else {
      QTest::qWait(200);
      QCOMPARE(window.profileBox->count(), 0);
    }
  }

  // A failed delete or import does not refresh the list: the next request is the user's own.
  void failedChangeDoesNotRefresh_data() {
    QTest::addColumn<QString>("op");
    QTest::newRow("delete") << QStringLiteral("delete");
    QTest::newRow("import") << QStringLiteral("import");
  }

  void failedChangeDoesNotRefresh() {
    QFETCH(QString, op);
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\nread\nwrite {\"data\":null,\"error\":\"не вышло\",\"id\":2}\\n\n"
                       "read\nwrite {\"data\":\"ygg://v1/a#b\",\"id\":3}\\n\n")
            .arg(listAnswer(1, {"A"}, 0)));
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    if (op == "delete") {
      driver.then(pressButton(QMessageBox::Yes));
      QTest::mouseClick(window.deleteButton, Qt::LeftButton);
    } else {
      driver.then(chooseMenu(QStringLiteral("Импортировать ygg://")));
      driver.then(enterText(QStringLiteral("ygg://v1/broken")));
      QTest::mouseClick(window.addButton, Qt::LeftButton);
    }
    QTRY_COMPARE(driver.seen.size(), op == "delete" ? 2 : 3);
    QCOMPARE(driver.seen.last().text, QStringLiteral("не вышло"));
    driver.then(dismiss());
    QTest::mouseClick(window.exportButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", op, "export"}));
    QCOMPARE(window.profileBox->count(), 1);
  }

  // While a warning box runs its own event loop, later lines of the same process are still handled,
  // including the rest of a line that was cut when the box opened.
  void linesHandledWhileBoxIsOpen() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite {\"error\":\"первая\",\"id\":7}\\n{\"type\":\"progress\",\"te\n"
                                 "waitfile {dir}/box-open\n"
                                 "write xt\":\"во время окна\"}\\n%1\\n\n")
                      .arg(listAnswer(1, {"A", "B"}, 1)));
    ModalDriver driver;
    bool touched = false;
    bool handledWhileOpen = false;
    Window window(standIns.corePath());
    driver.then([&](QWidget* box) {
      if (!touched) standIns.touch("box-open");
      touched = true;
      if (window.profileBox->count() != 2 || window.statusLabel->text() != QStringLiteral("во время окна"))
        return false;
      handledWhileOpen = true;
      return pressButton(QMessageBox::Ok)(box);
    });
    window.show();
    QTRY_VERIFY(handledWhileOpen);
    QCOMPARE(window.profileBox->currentIndex(), 1);
    QCOMPARE(window.logView->toPlainText(), QStringLiteral("первая\nво время окна"));
  }

  void locateCore_data() {
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("beside");
    QTest::addColumn<QString>("expected");
    QTest::newRow("installed layout") << true << true << QStringLiteral("libexec/quorval-core");
    QTest::newRow("beside the program") << false << true << QStringLiteral("bin/quorval-core");
    QTest::newRow("nowhere") << false << false << QStringLiteral("bin/quorval-core");
  }

  void locateCore() {
    QFETCH(bool, installed);
    QFETCH(bool, beside);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QDir(root.path()).mkpath("bin");
    QDir(root.path()).mkpath("libexec");
    if (installed) QFile(root.filePath("libexec/quorval-core")).open(QIODevice::WriteOnly);
    if (beside) QFile(root.filePath("bin/quorval-core")).open(QIODevice::WriteOnly);
    QCOMPARE(quorval::gui::locateCore(root.filePath("bin")), root.filePath(expected));
  }

  // With no core anywhere, the window comes up first and then says so; it stays usable.
  void coreMissing() {
    QTemporaryDir root;
    ModalDriver driver;
    Window window(quorval::gui::locateCore(root.path()));
    bool visibleAtBox = false;
    driver.then([&](QWidget* box) {
      visibleAtBox = window.isVisible();
      return pressButton(QMessageBox::Ok)(box);
    });
    window.show();
    QTRY_COMPARE(driver.seen.size(), 1);
    QCOMPARE(driver.seen[0].text, QStringLiteral("Не найден quorval-core"));
    QVERIFY(visibleAtBox);
    QCOMPARE(window.logView->toPlainText(), QStringLiteral("Не найден quorval-core"));
    driver.then(dismiss());
    QTest::mouseClick(window.powerButton, Qt::LeftButton);  // no profiles: the add menu
    QTRY_COMPARE(driver.seen.size(), 2);
    QCOMPARE(driver.seen[1].kind, QStringLiteral("menu"));
  }

  void coreStops_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("status 3 with a reason") << QStringLiteral("stderr хранилище повреждено\\n\nexit 3\n")
                                            << QStringLiteral("Ядро остановилось: хранилище повреждено");
    QTest::newRow("status 0") << QStringLiteral("exit 0\n") << QString();
  }

  void coreStops() {
    QFETCH(QString, script);
    QFETCH(QString, message);
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {"A"}, 0)) + script);
    ModalDriver driver;
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    if (!message.isEmpty()) {
      QTRY_COMPARE(driver.seen.size(), 1);
      QCOMPARE(driver.seen[0].text, message);
    }
    // Requests to a stopped service go nowhere and nothing breaks.
    QTest::qWait(200);
    QTest::mouseClick(window.exportButton, Qt::LeftButton);
    QTest::qWait(200);
    QCOMPARE(driver.seen.size(), message.isEmpty() ? 0 : 1);
    QVERIFY(window.exportButton->isEnabled());
  }
};

QUORVAL_GUI_TEST_MAIN(ClientTest)
#include "client_test.moc"
