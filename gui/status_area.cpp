// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/status_area.h"

#include <QVBoxLayout>

namespace quorval::gui {

StatusArea::StatusArea(QWidget* parent)
    : QWidget(parent), status(new ElidedLabel(2)), warning(new ElidedLabel(1)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  status->setAlignment(Qt::AlignCenter);
  warning->setAlignment(Qt::AlignCenter);
  warning->setObjectName(QStringLiteral("warning"));
  warning->setStyleSheet(QStringLiteral("font-size:13px;color:#f0b35a"));
  layout->addWidget(status);
  layout->addWidget(warning);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

}  // namespace quorval::gui
