// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/host_key_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorval::gui {

namespace {

QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

HostKeyDialog::HostKeyDialog(const QString& host, const HostKey& key, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Проверка SSH сервера"));
  const bool known = key.known == QStringLiteral("remembered") || key.known == QStringLiteral("known_hosts");

  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setContentsMargins(22, 18, 22, 16);
  layout->setSpacing(8);
  auto* hostLabel = plainLabel(host);
  hostLabel->setObjectName(QStringLiteral("host"));
  hostLabel->setStyleSheet(QStringLiteral("font-weight:600"));
  layout->addWidget(hostLabel);

  layout->addWidget(plainLabel(key.type.isEmpty()
                                   ? QStringLiteral("Отпечаток ключа сервера:")
                                   : QStringLiteral("Ключ сервера %1, отпечаток:").arg(key.type)));

  // One line in a fixed-width face, never wrapped, selectable with the mouse and the keyboard.
  fingerprint = new QLabel(key.fingerprint);
  fingerprint->setObjectName(QStringLiteral("fingerprint"));
  fingerprint->setTextFormat(Qt::PlainText);
  fingerprint->setWordWrap(false);
  fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  fingerprint->setStyleSheet(
      QStringLiteral("font-family:'DejaVu Sans Mono',monospace;color:#46e5cf;"
                     "background:#14272c;border-radius:6px;padding:7px 10px"));
  layout->addWidget(fingerprint);

  if (key.known == QStringLiteral("remembered"))
    layout->addWidget(plainLabel(QStringLiteral("Этот ключ уже принят раньше для этого сервера.")));
  if (key.known == QStringLiteral("known_hosts"))
    layout->addWidget(
        plainLabel(QStringLiteral("Этот ключ уже есть в ~/.ssh/known_hosts для этого сервера.")));
  layout->addSpacing(6);
  layout->addWidget(plainLabel(
      known ? QStringLiteral("Установить Quorval на сервер?")
            : QStringLiteral("Сверьте отпечаток с сервером. Доверять этому ключу и установить Quorval?")));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No);
  layout->addWidget(buttons);
  // A new key is trusted only on purpose: Enter answers No.
  QPushButton* preferred = buttons->button(known ? QDialogButtonBox::Yes : QDialogButtonBox::No);
  preferred->setDefault(true);
  preferred->setFocus();
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString HostKeyDialog::text() const {
  QStringList lines;
  for (QLabel* label : findChildren<QLabel*>()) lines.append(label->text());
  return lines.join(QLatin1Char('\n'));
}

}  // namespace quorval::gui
