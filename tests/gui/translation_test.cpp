// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's own texts in the user's language: run under a Russian locale (see CMakeLists.txt), the
// standard buttons of the window's questions and dialogs read in Russian.
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "gui/host_key_dialog.h"
#include "gui/translations.h"
#include "gui/window.h"
#include "harness.h"
#include "test_main.h"

using namespace quorval::gui;
using namespace quorval::gui::testing;

namespace {

QStringList buttonTexts(QWidget* widget) {
  QStringList texts;
  for (auto* button : widget->findChildren<QPushButton*>()) texts.append(button->text().remove('&'));
  texts.sort();
  return texts;
}

}  // namespace

class TranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCOMPARE(QLocale::system().language(), QLocale::Russian);
    // Installed by scripts/setup.sh (qt6-translations-l10n); without it this test cannot pass.
    QVERIFY2(QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ru.qm"),
             "qtbase_ru.qm is missing: install qt6-translations-l10n");
  }

  void standardButtonsInRussian() {
    QMessageBox box(QMessageBox::Question, "Quorval", "?", QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(buttonTexts(&box), QStringList({"Да", "Нет"}));
    HostKeyDialog question("vps.example", {QStringLiteral("SHA256:x"), QString(), QStringLiteral("new")},
                           nullptr);
    QCOMPARE(buttonTexts(&question), QStringList({"Да", "Нет"}));
  }

  // The window's own questions: delete asks Да / Нет, the server form offers Продолжить / Отмена.
  void windowQuestions() {
    StandIns standIns;
    standIns.core(QStringLiteral("read\nwrite %1\\n\n").arg(listAnswer(1, {"Дом"}, 0)));
    ModalDriver driver;
    QStringList deleteButtons, formButtons;
    driver.then([&](QWidget* widget) {
      deleteButtons = buttonTexts(widget);
      return dismiss()(widget);
    });
    driver.then(chooseMenu(QStringLiteral("Установить на сервер по SSH")));
    driver.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (!dialog) return false;
      for (auto* button : dialog->findChild<QDialogButtonBox*>()->findChildren<QPushButton*>())
        formButtons.append(button->text().remove('&'));
      formButtons.sort();
      dialog->reject();
      return true;
    });
    Window window(standIns.corePath());
    window.show();
    QTRY_COMPARE(window.profileBox->count(), 1);
    QTest::mouseClick(window.deleteButton, Qt::LeftButton);
    QTRY_VERIFY(!deleteButtons.isEmpty());
    QCOMPARE(deleteButtons, QStringList({"Да", "Нет"}));
    QTest::mouseClick(window.addButton, Qt::LeftButton);
    QTRY_VERIFY(driver.done());
    QCOMPARE(formButtons, QStringList({"Отмена", "Продолжить"}));
  }

  void noCatalogueForTheCLocale() {
    QCoreApplication* app = QCoreApplication::instance();
    QVERIFY(!loadQtTranslations(*app, QLocale::c()));
  }
};

QUORVAL_GUI_TEST_MAIN(TranslationTest)
#include "translation_test.moc"
