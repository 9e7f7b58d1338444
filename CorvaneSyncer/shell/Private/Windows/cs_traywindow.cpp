/*
 * Runs the tray icon and the window that drops down from the top of the screen, with a state
 * banner, an offline notice, the activity list and the buttons. State changes of the shared
 * activity model arrive through a queued slot and end in updateState, where LookOf turns the state
 * into pictures and texts. Activating the icon toggles setVisible, which animates the window open
 * from height 0. The constructor's order matters: buildContent needs the actions menu, and
 * updateState needs the labels that buildContent makes.
 */
#include "cs_traywindow.h"

#include "cs_aboutdialog.h"
#include "cs_settingsdialog.h"
#include "cs_syncactivityitemdelegate.h"

#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace CorvaneSyncer {
namespace {

// The least width: the constructor takes the layout's own width where that is larger.
constexpr int kWidth = 360;
// A cap; a screen with less free height lowers it in openHeight and setVisible.
constexpr int kMostHeight = 700;

// Keys passed here must be marked with this same context, which differs from the list delegate's.
QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::TrayWindow", key);
}

// `image` is an index into trayImages_, so its values depend on the order of the pictures in the
// constructor. The texts are keys, translated later in updateState.
struct StateLook {
    int image;
    char const* tooltip;
    char const* banner;
    char const* header;
};

// Being offline and needing a sign-in share icon and header picture and differ in tooltip and
// banner. The default case covers UP_TO_DATE, the state set at start.
StateLook LookOf(SyncActivityTableModel::SyncState state) {
    switch (state) {
        case SyncActivityTableModel::OFFLINE:
            return {
                1, QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "trayicon.tooltip.offline"),
                QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.banner.text.OFFLINE"),
                ":/Resources/header-notconnected.png"};
        case SyncActivityTableModel::NEED_SIGNIN:
            return {1,
                    QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "trayicon.tooltip.notsignedin"),
                    QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow",
                                      "traywindow.banner.text.NOTSIGNEDIN"),
                    ":/Resources/header-notconnected.png"};
        case SyncActivityTableModel::SYNCING:
            return {
                2, QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "trayicon.tooltip.syncing"),
                QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.banner.text.SYNCNING"),
                ":/Resources/header.png"};
        default:
            return {0, QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "trayicon.tooltip.normal"),
                    QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.banner.text.NORMAL"),
                    ":/Resources/header.png"};
    }
}

// Loads the picture anew at each call, so a banner is not drawn over the previous one. The point
// given to drawText is the left end of the text's baseline.
QPixmap WithBanner(char const* header, QString const& banner) {
    QPixmap image(QString::fromLatin1(header));
    QPainter painter(&image);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QPoint(95, 49), banner);
    return image;
}

// `parent` owns the button; the caller gets a plain pointer for connecting and placing it.
QPushButton* FlatButton(QString const& text, QWidget* parent) {
    auto* const button = new QPushButton(text, parent);
    button->setFlat(true);
    return button;
}

// The pointer can be at a position that belongs to no screen; the primary screen then stands in.
QScreen* ScreenUnderPointer() {
    QScreen* const screen = QGuiApplication::screenAt(QCursor::pos());
    return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

// `control` is kept for the settings dialog, which is made later, so it must outlive this window.
// The pixmaps need a running GUI application, and the actions, the menu and the tray icon are
// children of the window.
TrayWindow::TrayWindow(QWidget* parent, CacheControl& control)
    : QMenu(parent),
      control_(control),
      trayImages_{QPixmap(":/Resources/tray_22.png"), QPixmap(":/Resources/tray_signin_22.png"),
                  QPixmap(":/Resources/tray_syncing_22.png")},
      settingsAction_(new QAction(
          Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.action.SETTINGS")),
          this)),
      resetHistoryAction_(new QAction(
          Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.action.RESETHISTORY")),
          this)),
      quitAction_(new QAction(
          Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.action.QUIT")), this)),
      actionsMenu_(new QMenu(this)),
      trayIcon_(new QSystemTrayIcon(this)),
      animation_(this, "geometry") {
    setWindowFlag(Qt::NoDropShadowWindowHint);
    connect(settingsAction_, &QAction::triggered, this, &TrayWindow::slotShowSettings);
    // Goes straight to the model, as the clear button does, with no question asked first.
    connect(resetHistoryAction_, &QAction::triggered, &theSyncActivities(),
            &SyncActivityTableModel::clearContents);
    connect(quitAction_, &QAction::triggered, this, &TrayWindow::slotQuit);
    actionsMenu_->addAction(settingsAction_);
    actionsMenu_->addAction(resetHistoryAction_);
    actionsMenu_->addSeparator();
    actionsMenu_->addAction(quitAction_);
    // The tray icon does not take ownership; the menu stays a child of this window and also serves
    // the tool button in buildContent.
    trayIcon_->setContextMenu(actionsMenu_);

    buildContent();
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &TrayWindow::iconActivated);
    // Queued, so the slot runs from the event loop of this window's thread, whichever thread
    // emitted the signal; widgets must not be touched from another one.
    connect(&theSyncActivities(), &SyncActivityTableModel::syncStateChanged, this,
            &TrayWindow::slotStateUpdated, Qt::QueuedConnection);
    // Gives the icon and labels a look before the first signal. It also sets the tray icon's
    // picture, which has to happen before show.
    updateState(SyncActivityTableModel::UP_TO_DATE, QString());
    // On Windows an icon that is not removed can stay in the tray after the process has ended.
    connect(qApp, &QCoreApplication::aboutToQuit, trayIcon_, &QSystemTrayIcon::hide);

    // The natural size is the content's: a menu's own size hint counts only its actions.
    resize(std::max(layout()->sizeHint().width(), kWidth), openHeight());
    setMinimumHeight(0);
    trayIcon_->show();
}

TrayWindow::~TrayWindow() = default;

// Uses the screen the window's position lies on, else the widget's own. With 1040 pixels available
// the height is 700, with 600 it is 600, and with no screen at all it is 700.
int TrayWindow::openHeight() const {
    QScreen const* const screen = QGuiApplication::screenAt(pos()) != nullptr
                                      ? QGuiApplication::screenAt(pos())
                                      : this->screen();
    return screen != nullptr ? std::min(screen->availableGeometry().height(), kMostHeight)
                             : kMostHeight;
}

void TrayWindow::buildContent() {
    header_ = new QLabel(this);
    header_->setObjectName("header");
    header_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    notice_ = new QLabel(this);
    notice_->setObjectName("notice");
    notice_->setMinimumSize(kWidth, 65);
    notice_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    notice_->setWordWrap(true);
    notice_->setContentsMargins(20, 12, 12, 12);
    // updateState shows it while the state is OFFLINE; hidden, it takes no room in the column.
    notice_->hide();

    auto* const history = new QListView(this);
    history->setObjectName("history");
    history->setModel(&theSyncActivities());
    // The view does not own its delegate, so the list is made its parent and deletes it.
    history->setItemDelegate(new SyncActivityItemDelegate(history, kWidth));
    // Lets the view measure one row and use that size for all, which holds because the delegate's
    // size hint ignores the index.
    history->setUniformItemSizes(true);
    history->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Long lines need no sideways scrolling, since the delegate cuts them to the row.
    history->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    history->setFrameShape(QFrame::NoFrame);

    auto* const preferences = FlatButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.button.PREFERENCES")),
        this);
    auto* const clear = FlatButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.button.CLEAR")), this);
    auto* const about = FlatButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.button.ABOUT")), this);
    connect(preferences, &QPushButton::clicked, this, &TrayWindow::slotShowSettings);
    connect(clear, &QPushButton::clicked, &theSyncActivities(),
            &SyncActivityTableModel::clearContents);
    connect(about, &QPushButton::clicked, this, &TrayWindow::slotShowAbout);
    // The window's own way to the three actions, quit among them.
    auto* const more = new QToolButton(this);
    more->setObjectName("actions");
    more->setAutoRaise(true);
    more->setArrowType(Qt::DownArrow);
    // Opens the menu on the press itself, so the button needs no action of its own.
    more->setPopupMode(QToolButton::InstantPopup);
    more->setMenu(actionsMenu_);

    auto* const buttons = new QHBoxLayout;
    buttons->addWidget(preferences);
    buttons->addStretch();
    buttons->addWidget(clear);
    buttons->addStretch();
    buttons->addWidget(about);
    buttons->addWidget(more);

    auto* const column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    // The opening animation starts the window at height 0, below what the content needs.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->addWidget(header_, 0, Qt::AlignHCenter);
    column->addWidget(notice_);
    // The one item with a stretch above 0 besides the spacers' fixed gaps, so the list takes up
    // the height that is left.
    column->addWidget(history, 2);
    column->addSpacing(5);
    column->addLayout(buttons);
    column->addSpacing(5);
}

// `host` is used just for the offline notice; the other states ignore it.
void TrayWindow::updateState(SyncActivityTableModel::SyncState const state, QString const& host) {
    StateLook const look = LookOf(state);
    setIcon(look.image, Text(look.tooltip));
    header_->setPixmap(WithBanner(look.header, Text(look.banner)));
    if (state == SyncActivityTableModel::OFFLINE) {
        //: %1 is the server's host name
        QString const notice =
            Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.frame.notconnected"));
        // An untranslated key has no %1 to fill and is shown as it is.
        notice_->setText(notice.contains(QLatin1String("%1")) ? notice.arg(host) : notice);
        notice_->show();
    } else {
        notice_->hide();
    }
}

void TrayWindow::setIcon(int const index, QString const& stateTooltip) {
    QIcon const icon(trayImages_.at(static_cast<std::size_t>(index)));
    trayIcon_->setIcon(icon);
    setWindowIcon(icon);
    // A carriage return parts the fixed text from the state's.
    trayIcon_->setToolTip(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "trayicon.tooltip.base")) + QChar(13) +
        stateTooltip);
}

void TrayWindow::ensureTrayVisible() {
    if (!trayIcon_->isVisible())
        trayIcon_->show();
}

void TrayWindow::slotStateUpdated(SyncActivityTableModel::SyncState const state,
                                  QString const host) {
    ensureTrayVisible();
    updateState(state, host);
}

// Other reasons are ignored; the context click is served by the menu given to setContextMenu.
void TrayWindow::iconActivated(QSystemTrayIcon::ActivationReason const reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        setVisible(!isVisible());
}

void TrayWindow::setVisible(bool const visible) {
    // Must be read before the base call, after which isVisible is already true. A repeated show of
    // an open window thus starts no second animation.
    bool const opening = visible && !isVisible();
    // Without this the window would appear at its full height for a moment before the animation
    // begins.
    if (!isVisible())
        resize(width(), 0);
    QMenu::setVisible(visible);
    if (!opening)
        return;
    QRect const area = ScreenUnderPointer()->availableGeometry();
    // Without a tray host the icon has no place: the window then opens at the pointer.
    QRect const icon = trayIcon_->geometry();
    int const centre = icon.isValid() ? icon.center().x() : QCursor::pos().x();
    // Centres the window under the icon but keeps it on the screen. With an icon centre of 1900, a
    // width of 360 and an area from 0 to 1919, 1720 is cut to 1919 - 360 = 1559. The inner max
    // matters when the window is wider than the area: std::clamp requires that its upper bound is
    // not below the lower.
    int const left = std::clamp(centre - width() / 2, area.left(),
                                std::max(area.left(), area.right() - width()));
    // An opening may still be running if the window was hidden and shown again quickly; it is
    // ended before the new values are set.
    animation_.stop();
    animation_.setDuration(250);
    animation_.setStartValue(QRect(left, area.top(), width(), 0));
    // Left, top and width equal the start value's, so just the height grows.
    animation_.setEndValue(QRect(left, area.top(), width(), std::min(area.height(), kMostHeight)));
    animation_.start();
}

// The dialogs become children of the window's parent if it has one, otherwise of the window.
QWidget* TrayWindow::dialogParent() {
    return parentWidget() != nullptr ? parentWidget() : this;
}

// The dialog is made on first use and kept for later calls. showNormal also brings it back if it
// was minimised, and raise puts it above other windows.
void TrayWindow::slotShowSettings() {
    if (settings_ == nullptr)
        settings_ = new SettingsDialog(dialogParent(), control_);
    settings_->showNormal();
    settings_->raise();
}

void TrayWindow::slotShowAbout() {
    if (about_ == nullptr)
        about_ = new AboutDialog(dialogParent());
    about_->showNormal();
    about_->raise();
}

void TrayWindow::slotQuit() {
    // The box has no parent, so it does not depend on this window being visible. The call waits in
    // its own event loop, and queued state updates still arrive meanwhile.
    QMessageBox::StandardButton const answer = QMessageBox::question(
        nullptr, Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.quit.title")),
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::TrayWindow", "traywindow.quit.text")),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // Any answer but Yes, Escape included, leaves the agent running. Quitting emits aboutToQuit,
    // which hides the tray icon.
    if (answer == QMessageBox::Yes)
        QCoreApplication::quit();
}

}  // namespace CorvaneSyncer
