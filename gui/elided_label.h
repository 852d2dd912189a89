// SPDX-License-Identifier: GPL-3.0-or-later
// A label of a fixed number of lines: its text wraps at word boundaries up to that many lines and
// the rest is elided with "…", so a long text never changes the label's height nor moves what lies
// below it. While the text does not fit, the tooltip holds all of it.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

namespace quorval::gui {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(int lines, QWidget* parent = nullptr);

  // Hides QLabel::setText so that the tooltip follows the text; text() stays the whole text.
  void setText(const QString& text);

  // The lines as drawn at the current width, the last one elided when the text is longer.
  QStringList shownLines() const;
  bool isElided() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList layOut(int width, bool* elided) const;
  void updateToolTip();
  int lines;
};

}  // namespace quorval::gui
