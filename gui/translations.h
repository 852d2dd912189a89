// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's own texts — the standard buttons ("Да", "Нет", "Отмена"), the file chooser, the text fields'
// context menu — in the user's language, from the catalogues that Debian's qt6-translations-l10n
// installs. Without a catalogue for the language Qt's English texts stay.
#pragma once

#include <QLocale>

class QCoreApplication;

namespace quorval::gui {

// Installs Qt's catalogue for the locale's languages on the application; false when none exists.
bool loadQtTranslations(QCoreApplication& app, const QLocale& locale);

}  // namespace quorval::gui
