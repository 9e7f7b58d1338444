/*
 * Makes a label behave like a link: blue and underlined under the pointer while enabled, gray
 * while disabled, with a signal on a mouse press.
 */
#include "clickablelabel.h"

#include <QEvent>
#include <QFont>

namespace CVAuthQt {

namespace {

QString const kEnabledStyle = QStringLiteral("QLabel { color : blue; }");
QString const kDisabledStyle = QStringLiteral("QLabel { color : gray; }");

}  // namespace

ClickableLabel::ClickableLabel(QWidget* parent, Qt::WindowFlags flags) : QLabel(parent, flags) {
    setStyleSheet(kEnabledStyle);
}

void ClickableLabel::SetUnderlined(bool on) {
    QFont underlined = font();
    underlined.setUnderline(on);
    setFont(underlined);
}

void ClickableLabel::mousePressEvent(QMouseEvent*) {
    emit clicked();
}

void ClickableLabel::enterEvent(QEnterEvent*) {
    if (isEnabled()) {
        SetUnderlined(true);
    }
}

// Clears the underline without asking isEnabled, so a label disabled under the pointer does not
// keep it.
void ClickableLabel::leaveEvent(QEvent*) {
    SetUnderlined(false);
}

// Qt also sends this event when a parent is enabled or disabled.
void ClickableLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        setStyleSheet(isEnabled() ? kEnabledStyle : kDisabledStyle);
    }
    QLabel::changeEvent(event);
}

}  // namespace CVAuthQt
