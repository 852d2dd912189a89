// SPDX-License-Identifier: GPL-3.0-or-later
// The window against the real control service on a temporary configuration folder: a link is
// imported, listed, exported, deleted, imported again from the export and deleted again.
#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "core/profile/profile.h"
#include "gui/window.h"
#include "harness.h"
#include "test_main.h"
#include "tests/core/profile/fixtures.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

class RealCoreTest : public QObject {
  Q_OBJECT

 private slots:
  void importExportDelete() {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const quorval::profile::Profile profile = quorval::testing::ValidProfile();
    const auto sealed = quorval::profile::Seal(profile);
    QVERIFY(sealed.has_value());
    const QString link = QString::fromStdString(*sealed);
    const QString name = QString::fromStdString(profile.name);

    ModalDriver driver;
    Window window(QStringLiteral(QUORVAL_CORE_BIN));
    window.show();
    QTest::qWait(100);
    QCOMPARE(window.profileBox->count(), 0);

    auto importLink = [&](const QString& text) {
      driver.then(chooseMenu(QStringLiteral("Импортировать ygg://")));
      driver.then(enterText(text));
      QTest::mouseClick(window.addButton, Qt::LeftButton);
    };
    importLink(link);
    QTRY_COMPARE(window.profileBox->count(), 1);
    QCOMPARE(window.profileBox->currentText(), name);

    QString exported;
    driver.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      exported = dialog->findChild<QPlainTextEdit*>()->toPlainText();
      dialog->reject();
      return true;
    });
    QTest::mouseClick(window.exportButton, Qt::LeftButton);
    QTRY_VERIFY(!exported.isEmpty());
    QVERIFY(exported.startsWith("ygg://v1/"));
    const auto opened = quorval::profile::Open(exported.toStdString());
    QVERIFY(opened.has_value());
    QVERIFY(*opened == profile);

    auto deleteCurrent = [&] {
      driver.then(pressButton(QMessageBox::Yes));
      QTest::mouseClick(window.deleteButton, Qt::LeftButton);
      QTRY_COMPARE(window.profileBox->count(), 0);
    };
    deleteCurrent();
    importLink(exported);
    QTRY_COMPARE(window.profileBox->count(), 1);
    QCOMPARE(window.profileBox->currentText(), name);
    deleteCurrent();

    // A damaged link is refused by the service and shown; the list stays as it was.
    importLink(exported.left(exported.size() - 4));
    QTRY_VERIFY(!driver.seen.isEmpty() && driver.seen.last().kind == QStringLiteral("box"));
    QCOMPARE(window.profileBox->count(), 0);
    QVERIFY(!window.logView->toPlainText().isEmpty());
    QVERIFY(!window.logView->toPlainText().contains(exported.left(20)));
    window.close();
  }
};

QUORVAL_GUI_TEST_MAIN(RealCoreTest)
#include "real_core_test.moc"
