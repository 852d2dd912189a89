// SPDX-License-Identifier: GPL-3.0-or-later
// The status area above the power button: the status text (up to two lines) and, under it, a warning
// line about the tunnel (empty most of the time). Its height never changes, so neither a long
// installation stage nor a warning moves the controls below.
#pragma once

#include <QWidget>

#include "gui/elided_label.h"

namespace quorval::gui {

class StatusArea : public QWidget {
 public:
  explicit StatusArea(QWidget* parent = nullptr);

  ElidedLabel* const status;
  ElidedLabel* const warning;
};

}  // namespace quorval::gui
