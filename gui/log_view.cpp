// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/log_view.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

namespace quorval::gui {

LogView::LogView(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  // At least kOpenLines tall; a window made taller gives the log the room.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
}

void LogView::appendEntry(const QString& text) {
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  if (!document()->isEmpty()) cursor.insertBlock();
  cursor.insertText(text);  // literal: markup in messages stays visible as typed
  scrollToEnd();
}

void LogView::scrollToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

QSize LogView::sizeHint() const {
  const QMargins frame = contentsMargins();
  const int height = fontMetrics().lineSpacing() * kOpenLines + int(2 * document()->documentMargin()) +
                     frame.top() + frame.bottom();
  return {QTextEdit::sizeHint().width(), height};
}

QSize LogView::minimumSizeHint() const { return {QTextEdit::minimumSizeHint().width(), sizeHint().height()}; }

void LogView::showEvent(QShowEvent* event) {
  QTextEdit::showEvent(event);
  // While hidden the scroll range is not kept up to date; it is once the view is laid out.
  scrollToEnd();
  QTimer::singleShot(0, this, [this] { scrollToEnd(); });
}

}  // namespace quorval::gui
