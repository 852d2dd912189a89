// SPDX-License-Identifier: GPL-3.0-or-later
// The host-key question: the key's type and state from "hostkey", the fingerprint on one monospace
// selectable line, the fallback to "fingerprint" for a core without "hostkey", and a changed key
// that ends the set-up with its error and nothing more sent.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "gui/host_key_dialog.h"
#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

const QString kFingerprint = QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");

ModalDriver::Step acceptServerForm() {
  return [](QWidget* widget) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (!dialog || dialog->windowTitle() != QStringLiteral("Установка Quorval на сервер")) return false;
    for (auto* field : dialog->findChildren<QLineEdit*>())
      if (field->text().isEmpty() && field->echoMode() == QLineEdit::Normal) field->setText("vps.example");
    dialog->accept();
    return true;
  };
}

struct Question {
  QString text;
  QString defaultButton;
  bool oneLine = false;
  bool monospace = false;
  bool selectable = false;
  QString shown;  // the fingerprint label's text
};

// Records the host-key question and answers it with the given button.
ModalDriver::Step readQuestion(Question& out, int button) {
  return [&out, button](QWidget* widget) {
    auto* dialog = dynamic_cast<HostKeyDialog*>(widget);
    if (!dialog) return false;
    QLabel* label = dialog->fingerprintLabel();
    out.text = dialog->text();
    out.shown = label->text();
    for (auto* b : dialog->findChildren<QPushButton*>())
      if (b->isDefault()) out.defaultButton = b->text();
    // One line: not wrapped, its height one line, and wide enough for the whole text.
    const QFontMetrics metrics = label->fontMetrics();
    out.oneLine = !label->wordWrap() && label->height() < 2 * metrics.lineSpacing() &&
                  label->contentsRect().width() >= metrics.horizontalAdvance(label->text());
    out.monospace = QFontInfo(label->font()).fixedPitch() &&
                    metrics.horizontalAdvance("iiii") == metrics.horizontalAdvance("WWWW");
    out.selectable = label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
    return pressButton(button)(widget);
  };
}

QString buttonText(QDialogButtonBox::StandardButton which) {
  QDialogButtonBox box(which);
  return box.button(which)->text();
}

}  // namespace

class HostKeyTest : public QObject {
  Q_OBJECT

 private slots:
  void states_data() {
    QTest::addColumn<QString>("known");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("question");
    QTest::addColumn<bool>("yesByDefault");
    QTest::newRow("new") << "new" << QString()
                         << "Сверьте отпечаток с сервером. Доверять этому ключу и установить Quorval?"
                         << false;
    QTest::newRow("remembered") << "remembered"
                                << "Этот ключ уже принят раньше для этого сервера."
                                << "Установить Quorval на сервер?" << true;
    QTest::newRow("known_hosts") << "known_hosts"
                                 << "Этот ключ уже есть в ~/.ssh/known_hosts для этого сервера."
                                 << "Установить Quorval на сервер?" << true;
  }

  // Each state: type and fingerprint shown, the note for a known key, Yes installs with the
  // fingerprint exactly as received.
  void states() {
    QFETCH(QString, known);
    QFETCH(QString, note);
    QFETCH(QString, question);
    QFETCH(bool, yesByDefault);
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\n"
                       "answer hostkey {\"fingerprint\":\"%2\",\"known\":\"%3\",\"type\":\"ssh-ed25519\"}\n"
                       "read\n")
            .arg(listAnswer(1, {}, 0), kFingerprint, known));
    ModalDriver driver;
    Question seen;
    driver.then(chooseMenu(QStringLiteral("Установить на сервер по SSH")));
    driver.then(acceptServerForm());
    driver.then(readQuestion(seen, QMessageBox::Yes));
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "hostkey", "install"}));
    QStringList lines{"vps.example", "Ключ сервера ssh-ed25519, отпечаток:", kFingerprint};
    if (!note.isEmpty()) lines.append(note);
    lines.append(question);
    QCOMPARE(seen.text, lines.join('\n'));
    QCOMPARE(seen.shown, kFingerprint);
    QVERIFY(seen.oneLine);
    QVERIFY(seen.monospace);
    QVERIFY(seen.selectable);
    QCOMPARE(seen.defaultButton, buttonText(yesByDefault ? QDialogButtonBox::Yes : QDialogButtonBox::No));
    QCOMPARE(standIns.requests()[2].value("approved").toString(), kFingerprint);
    QCOMPARE(window.statusLabel->text(), QStringLiteral("Установка на сервер…"));
  }

  // A core without "hostkey" answers "неизвестная команда"; the window asks "fingerprint" and shows
  // the fingerprint without a type, with no warning box in between.
  void olderCoreFallsBack() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nanswer fingerprint \"%2\"\nread\n")
                      .arg(listAnswer(1, {}, 0), kFingerprint));
    ModalDriver driver;
    Question seen;
    driver.then(chooseMenu(QStringLiteral("Установить на сервер по SSH")));
    driver.then(acceptServerForm());
    driver.then(readQuestion(seen, QMessageBox::Yes));
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(standIns.ops(), QStringList({"list", "hostkey", "fingerprint", "install"}));
    QCOMPARE(seen.text, "vps.example\nОтпечаток ключа сервера:\n" + kFingerprint +
                            "\nСверьте отпечаток с сервером. Доверять этому ключу и установить Quorval?");
    QVERIFY(seen.oneLine && seen.monospace);
    QCOMPARE(standIns.requests()[3].value("approved").toString(), kFingerprint);
    QCOMPARE(standIns.requests()[3].value("server"), standIns.requests()[1].value("server"));
    QCOMPARE(driver.seen.size(), 3);  // menu, form, question: no warning
    QCOMPARE(window.logView->toPlainText(), QString());
  }

  // A changed key is an error answer: the warning, the log, every control back, and no fallback.
  void changedKeyIsRefused() {
    const QString refusal = QStringLiteral("ключ SSH сервера изменился: SHA256:… вместо принятого");
    StandIns standIns;
    standIns.core(
        QStringLiteral("read\nwrite %1\\n\nfail hostkey %2\nread\n").arg(listAnswer(1, {}, 0), refusal));
    ModalDriver driver;
    driver.then(chooseMenu(QStringLiteral("Установить на сервер по SSH")));
    driver.then(acceptServerForm());
    driver.then(pressButton(QMessageBox::Ok));
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(driver.seen.size(), 3);
    QCOMPARE(driver.seen[2].kind, QStringLiteral("box"));
    QCOMPARE(driver.seen[2].text, refusal);
    QTRY_VERIFY(window.addButton->isEnabled() && window.powerButton->isEnabled());
    QCOMPARE(window.logView->toPlainText(), refusal);
    QTest::qWait(100);
    QCOMPARE(standIns.ops(), QStringList({"list", "hostkey"}));
  }
};

QUORVAL_GUI_TEST_MAIN(HostKeyTest)
#include "host_key_test.moc"
