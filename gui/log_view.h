// SPDX-License-Identifier: GPL-3.0-or-later
// The window's log: read-only, each entry a paragraph shown literally (never as markup), kept
// scrolled to its end, and tall enough when shown to read several entries at once.
#pragma once

#include <QTextEdit>

namespace quorval::gui {

class LogView : public QTextEdit {
 public:
  // Lines the log shows when opened.
  static constexpr int kOpenLines = 8;

  explicit LogView(QWidget* parent = nullptr);

  void appendEntry(const QString& text);
  void scrollToEnd();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace quorval::gui
