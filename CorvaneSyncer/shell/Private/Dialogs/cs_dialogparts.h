#pragma once
// Pieces the dialogs share: their frames, their enlarged fonts and their separating line.

#include <QCoreApplication>
#include <QDialog>
#include <QFont>
#include <QFrame>

namespace CorvaneSyncer::dialogparts {

// The frame of a question a worker waits on: no close button, so only an answer ends it.
inline void SetQuestionFrame(QDialog& dialog) {
    dialog.setWindowFlags((dialog.windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint) &
                          ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));
}

inline QFont Enlarged(QFont font) {
    font.setPointSize(font.pointSize() + 2);
    return font;
}

inline QFrame* SunkenLine(QWidget* parent) {
    auto* const line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setLineWidth(1);
    return line;
}

}  // namespace CorvaneSyncer::dialogparts
