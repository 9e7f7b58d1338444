/*
 * Lets the user set the age and size limits of the cache and shows how much it uses now. The
 * widgets are built once, and their values are loaded anew whenever the dialog is shown, so edits
 * that were cancelled do not come back. Only Apply writes the limits to the cache control.
 */
#include "cs_settingsdialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

namespace CorvaneSyncer {
namespace {

QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::SettingsDialog", key);
}

// Keeps two decimals: 1.23456 becomes 1.23.
double Rounded(double value) {
    return std::round(value * 100.0) / 100.0;
}

QString WithNumber(char const* key, double value) {
    QString const text = Text(key);
    // Calling arg() on a text without a marker makes Qt print a warning, so such a text is
    // returned unchanged.
    return text.contains(QLatin1String("%1")) ? text.arg(value) : text;
}

}  // namespace

QString CurrentSizeText(std::uint64_t const bytes) {
    // The value is rounded before it is compared, so 1070000000 bytes, about 0.997 GB, shows as 1
    // GB and not as 1020.43 MB. Half a GB, 536870912 bytes, shows as 512 MB.
    double const gb = Rounded(static_cast<double>(bytes) / 1073741824.0);
    if (gb < 1)
        return QStringLiteral("<small>") +
               WithNumber(
                   QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "Currently used: %1 MB"),
                   Rounded(static_cast<double>(bytes) / 1048576.0));
    return QStringLiteral("<small>") +
           WithNumber(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "Currently used: %1 GB"),
                      gb);
}

SettingsDialog::SettingsDialog(QWidget* parent, CacheControl& control)
    : QDialog(parent), control_(control) {
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    build();
}

void SettingsDialog::build() {
    setWindowTitle(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.title.PREFERENCES")));
    auto* const group = new QGroupBox(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.caption.CACHE_GROUP")),
        this);
    auto* const grid = new QGridLayout(group);

    days_ = new QSpinBox(group);
    days_->setObjectName("days");
    days_->setRange(1, 730);
    days_->setSingleStep(1);
    days_->setSuffix(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.caption.days")));
    // Qt shows this text in place of number and suffix at the minimum, here 1, which allows a
    // singular form.
    days_->setSpecialValueText(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.caption.1day")));
    grid->addWidget(new QLabel(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog",
                                                      "settings.caption.CACHE_DAYS")),
                               group),
                    0, 0);
    grid->addWidget(days_, 0, 1);

    size_ = new QDoubleSpinBox(group);
    size_->setObjectName("size");
    size_->setRange(5, 5120);
    size_->setSingleStep(5);
    size_->setSuffix(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.caption.GB")));
    grid->addWidget(new QLabel(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog",
                                                      "settings.caption.CACHE_SIZE")),
                               group),
                    1, 0);
    grid->addWidget(size_, 1, 1);

    current_ = new QLabel(QStringLiteral("Current Size"), group);
    current_->setObjectName("current");
    // CurrentSizeText starts with a small-print tag, which would appear literally as plain text.
    current_->setTextFormat(Qt::RichText);
    current_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(current_, 2, 0, 1, 2);

    auto* const buttons = new QDialogButtonBox(this);
    auto* const apply = buttons->addButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.button.APPLY")),
        QDialogButtonBox::AcceptRole);
    auto* const cancel = buttons->addButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SettingsDialog", "settings.button.CANCEL")),
        QDialogButtonBox::RejectRole);
    connect(apply, &QPushButton::clicked, this, &SettingsDialog::slotApply);
    connect(cancel, &QPushButton::clicked, this, &SettingsDialog::close);

    auto* const column = new QVBoxLayout(this);
    column->addWidget(group);
    column->addWidget(buttons);
    adjustSize();
}

// Show, hide and close all pass through here, so this is where the fields are refreshed and the
// dialog is centred.
void SettingsDialog::setVisible(bool const visible) {
    if (visible) {
        days_->setValue(GetMaxCacheAgeDays());
        // The spin box forces the value into its range: a stored limit of 2 GB appears as 5, and
        // Apply would then store 5.
        size_->setValue(GetMaxCacheSizeGB());
        current_->setText(CurrentSizeText(control_.GetCurrentCacheSize()));
    }
    QDialog::setVisible(visible);
    // Gives null when the dialog's centre lies on no screen; the widget's own screen is used then.
    QScreen const* screen = QGuiApplication::screenAt(geometry().center());
    if (screen == nullptr)
        screen = this->screen();
    if (screen != nullptr) {
        // The frame is used, not the bare contents, so the title bar counts when centring within
        // the area left free by panels.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void SettingsDialog::slotApply() {
    control_.SetMaxCacheAgeDays(days_->value());
    // Both limits are written even if only one was edited.
    control_.SetMaxCacheSizeGB(size_->value());
    close();
}

}  // namespace CorvaneSyncer
