// SPDX-License-Identifier: GPL-3.0-or-later
// How the window and the server form look: disabled controls that look disabled, the selector's
// arrow inside its border, a status area that keeps its height, a log that opens readable and at
// its end in the theme's colours, and a server form with one peer a line and labels level with
// their fields.
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

QRgb at(QWidget* widget, int x, int y) { return widget->grab().toImage().pixel(x, y) & 0xffffff; }

// How many pixels of the widget have exactly this colour.
int countColour(QWidget* widget, QRgb colour) {
  const QImage image = widget->grab().toImage();
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) ++count;
  return count;
}

// The window busy with a server set-up whose host-key question never comes: only the log button works.
struct BusyWindow {
  StandIns standIns;
  ModalDriver driver;
  Window* window;
  BusyWindow() {
    standIns.core(QStringLiteral("read\nwrite %1\\n\nread\n").arg(listAnswer(1, {"Дом"}, 0)));
    window = new Window(standIns.corePath());
    window->show();
    driver.then(chooseMenu(QStringLiteral("Установить на сервер по SSH")));
    driver.then([](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      dialog->accept();
      return true;
    });
  }
  ~BusyWindow() { delete window; }
};

const QRgb kTeal = qRgb(0x46, 0xe5, 0xcf);

}  // namespace

class LookTest : public QObject {
  Q_OBJECT

 private slots:
  // While a server is being set up the power button and the selector go dim; afterwards their
  // colours are back.
  void disabledControlsLookDisabled() {
    BusyWindow busy;
    Window& window = *busy.window;
    QTRY_COMPARE(window.profileBox->count(), 1);
    const QRgb face = at(window.powerButton, 90, 45);
    const int glyph = countColour(window.powerButton, kTeal);
    const QRgb selector = at(window.profileBox, 20, window.profileBox->height() / 2);
    QCOMPARE(face, qRgb(0x10, 0x3a, 0x3f) & 0xffffff);
    QVERIFY(glyph > 200);
    QCOMPARE(selector, qRgb(0x14, 0x27, 0x2c) & 0xffffff);
    const int text = countColour(window.profileBox, qRgb(0xe7, 0xf3, 0xf0));

    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_COMPARE(busy.standIns.ops(), QStringList({"list", "hostkey"}));
    QVERIFY(!window.powerButton->isEnabled() && !window.profileBox->isEnabled());
    QCOMPARE(at(window.powerButton, 90, 45), qRgb(0x0f, 0x23, 0x27) & 0xffffff);
    QCOMPARE(countColour(window.powerButton, kTeal), 0);
    QCOMPARE(at(window.profileBox, 20, window.profileBox->height() / 2), qRgb(0x10, 0x20, 0x24) & 0xffffff);
    QCOMPARE(countColour(window.profileBox, qRgb(0xe7, 0xf3, 0xf0)), 0);
    QVERIFY(countColour(window.profileBox, qRgb(0x60, 0x77, 0x7b)) > 0);  // the name, dimmed
    QVERIFY(text > 0);
  }

  // The drop-down part stays inside the rounded border: the corners show the window's background and
  // the arrow sits within the frame.
  void dropDownInsideTheBorder() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {"Дом"}, 0)));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QComboBox* box = window.profileBox;
    const QRgb background = qRgb(0x0e, 0x19, 0x1d) & 0xffffff;
    const int w = box->width(), h = box->height();
    // As drawn in the window, over its background.
    const QImage image = window.grab(box->geometry()).toImage();
    for (QPoint corner : {QPoint(1, 1), QPoint(w - 2, 1), QPoint(1, h - 2), QPoint(w - 2, h - 2)})
      QCOMPARE(image.pixel(corner) & 0xffffff, background);
    // Inside the border every pixel of the right-hand part is the field's own colour or the arrow's.
    int arrow = 0;
    for (int y = 4; y < h - 4; ++y)
      for (int x = w - 40; x < w - 4; ++x) {
        const QRgb pixel = image.pixel(x, y) & 0xffffff;
        QVERIFY2(qRed(pixel) >= 0x14 && qGreen(pixel) >= 0x27, qPrintable(QString::number(pixel, 16)));
        if (pixel != (qRgb(0x14, 0x27, 0x2c) & 0xffffff)) ++arrow;
      }
    QVERIFY(arrow > 5);
  }

  // A long stage text takes at most two lines, elided, with all of it in the tooltip; nothing below moves.
  void longStatusMovesNothing() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\nwaitfile {dir}/go\n"
                                 "write {\"text\":\"%2\",\"type\":\"progress\"}\\n\n")
                      .arg(listAnswer(1, {"Дом"}, 0),
                           QStringLiteral("Установка Yggdrasil из подписанного официального репозитория… ")
                               .repeated(3)));
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    const QRect power = window.powerButton->geometry();
    const QRect selector = window.profileBox->geometry();
    const int statusHeight = window.statusLabel->height();
    QCOMPARE(window.statusLabel->toolTip(), QString());

    standIns.touch("go");
    QTRY_VERIFY(window.statusLabel->text().startsWith(QStringLiteral("Установка Yggdrasil")));
    QTest::qWait(50);
    QCOMPARE(window.powerButton->geometry(), power);
    QCOMPARE(window.profileBox->geometry(), selector);
    QCOMPARE(window.statusLabel->height(), statusHeight);
    QCOMPARE(window.statusLabel->shownLines().size(), 2);
    QVERIFY(window.statusLabel->shownLines().last().endsWith(QChar(0x2026)));
    QCOMPARE(window.statusLabel->toolTip(), window.statusLabel->text());

    // Short again: no tooltip.
    window.statusLabel->setText(QStringLiteral("Сервер готов"));
    QCOMPARE(window.statusLabel->shownLines(), QStringList({"Сервер готов"}));
    QCOMPARE(window.statusLabel->toolTip(), QString());
  }

  // The log opens eight lines tall at its last entry, in the theme's colours, and closing it gives
  // the window its height back.
  void logOpensReadable() {
    StandIns standIns;
    QString script = QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {"Дом"}, 0));
    for (int i = 1; i <= 40; ++i)
      script += QStringLiteral("write {\"text\":\"этап %1\",\"type\":\"progress\"}\\n\n").arg(i);
    standIns.core(script);
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("этап 40"));
    const int height = window.height();

    QTest::mouseClick(window.logButton, Qt::LeftButton);
    QTRY_VERIFY(window.logView->isVisible());
    const int lines = window.logView->viewport()->height() / window.logView->fontMetrics().lineSpacing();
    QVERIFY2(lines >= 7, qPrintable(QString::number(lines)));
    QVERIFY(window.height() > height);
    QScrollBar* bar = window.logView->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());
    // The last entry is on screen.
    const QTextBlock last = window.logView->document()->lastBlock();
    QCOMPARE(last.text(), QStringLiteral("этап 40"));
    const QRect cursor = window.logView->cursorRect(QTextCursor(last));
    QVERIFY(window.logView->viewport()->rect().contains(cursor.center()));
    // A dark scroll bar with the border colour's handle, not the light default.
    QVERIFY(bar->isVisible());
    QCOMPARE(at(bar, bar->width() / 2, bar->height() - 2), qRgb(0x14, 0x27, 0x2c) & 0xffffff);
    QVERIFY(countColour(bar, qRgb(0x29, 0x40, 0x47)) > 20);

    QTest::mouseClick(window.logButton, Qt::LeftButton);
    QTRY_VERIFY(window.logView->isHidden());
    QTRY_COMPARE(window.height(), height);
  }

  // The peers box keeps each peer on its line (a long one scrolls sideways), shows three lines, and
  // each row's label is level with the first line of its field.
  void serverFormLayout() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {}, 0)));
    ModalDriver driver;
    QStringList misaligned;
    int visiblePeerLines = 0;
    int peerBlocks = 0;
    bool sideways = false;
    driver.then(chooseMenu(QStringLiteral("Установить на сервер по SSH")));
    driver.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      auto* form = qobject_cast<QFormLayout*>(dialog->layout());
      QPlainTextEdit* peers = nullptr;
      for (int row = 0; row < form->rowCount(); ++row) {
        auto* labelItem = form->itemAt(row, QFormLayout::LabelRole);
        if (!labelItem) continue;
        auto* label = qobject_cast<QLabel*>(labelItem->widget());
        QWidget* field = form->itemAt(row, QFormLayout::FieldRole)->widget();
        // Where the first line of text sits, in the dialog's coordinates.
        const QFontMetrics metrics = label->fontMetrics();
        const QRect labelRect = label->contentsRect().translated(label->pos());
        int labelLine = labelRect.top() + metrics.lineSpacing() / 2;
        if (label->alignment() & Qt::AlignVCenter) labelLine = labelRect.center().y();
        int fieldLine = field->geometry().center().y();
        if (auto* area = qobject_cast<QPlainTextEdit*>(field)) {
          fieldLine = area->mapTo(dialog, area->viewport()->pos()).y() +
                      int(area->document()->documentMargin()) + area->fontMetrics().lineSpacing() / 2;
          if (label->text() == QStringLiteral("Пиры Yggdrasil")) peers = area;
        }
        if (qAbs(labelLine - fieldLine) > 2)
          misaligned.append(QStringLiteral("%1: %2 vs %3").arg(label->text()).arg(labelLine).arg(fieldLine));
      }
      peers->setPlainText(
          QStringLiteral("tcp://ygg-msk-1.averyan.ru:8363\n"
                         "tls://[200:1111:2222:3333:4444:5555:6666:7777]:65535?key=00ff00ff00ff\n"
                         "quic://peer.example.org:8364"));
      QApplication::processEvents();
      visiblePeerLines = (peers->viewport()->height() - 2 * int(peers->document()->documentMargin())) /
                         peers->fontMetrics().lineSpacing();
      peerBlocks = peers->document()->lineCount();
      sideways = peers->horizontalScrollBar()->maximum() > 0;
      dialog->reject();
      return true;
    });
    Window window(standIns.corePath());
    window.show();
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QVERIFY2(misaligned.isEmpty(), qPrintable(misaligned.join("; ")));
    QVERIFY2(visiblePeerLines >= 3, qPrintable(QString::number(visiblePeerLines)));
    QCOMPARE(peerBlocks, 3);  // no line wrapped into two
    QVERIFY(sideways);
  }
};

QUORVAL_GUI_TEST_MAIN(LookTest)
#include "look_test.moc"
