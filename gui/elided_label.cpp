// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/elided_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace quorval::gui {

ElidedLabel::ElidedLabel(int lines, QWidget* parent) : QLabel(parent), lines(lines) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  updateToolTip();
}

QStringList ElidedLabel::layOut(int width, bool* elided) const {
  *elided = false;
  QString text = QLabel::text();
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList out;
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (out.size() + 1 == lines) {
      // The last line takes everything that is left, elided when it does not fit.
      QString rest = text.mid(line.textStart());
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      const QString shown = fontMetrics().elidedText(rest, Qt::ElideRight, width);
      *elided = shown != rest;
      out.append(shown);
      break;
    }
    out.append(text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator).trimmed());
  }
  layout.endLayout();
  return out;
}

QStringList ElidedLabel::shownLines() const {
  bool elided = false;
  return layOut(contentsRect().width(), &elided);
}

bool ElidedLabel::isElided() const {
  bool elided = false;
  layOut(contentsRect().width(), &elided);
  return elided;
}

QSize ElidedLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  return {fontMetrics().horizontalAdvance(QLabel::text()) + margins.left() + margins.right(),
          minimumSizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  return {fontMetrics().averageCharWidth() * 4,
          fontMetrics().lineSpacing() * lines + margins.top() + margins.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QStringList shown = shownLines();
  const int lineHeight = fontMetrics().lineSpacing();
  // The block of lines sits in the label as the label's alignment says.
  int y = area.top();
  if (alignment() & Qt::AlignVCenter) y += (area.height() - lineHeight * int(shown.size())) / 2;
  if (alignment() & Qt::AlignBottom) y = area.bottom() + 1 - lineHeight * int(shown.size());
  for (const QString& line : shown) {
    const QRect lineRect(area.left(), y, area.width(), lineHeight);
    style()->drawItemText(&painter, lineRect, int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter,
                          palette(), isEnabled(), line, foregroundRole());
    y += lineHeight;
  }
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateToolTip();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    updateGeometry();
    updateToolTip();
  }
}

void ElidedLabel::updateToolTip() {
  const QString wanted = isElided() ? QLabel::text() : QString();
  if (toolTip() != wanted) setToolTip(wanted);
}

}  // namespace quorval::gui
