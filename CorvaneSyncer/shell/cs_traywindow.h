#pragma once
// The agent's presence on the desktop: the tray icon, whose picture and tooltip show the overall
// state, and the activity window that unrolls under it when it is clicked.

#include "cs_cachesettings.h"
#include "cs_syncactivity.h"

#include <QMenu>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QSystemTrayIcon>

#include <array>

class QLabel;

namespace CorvaneSyncer {

class AboutDialog;
class SettingsDialog;

class TrayWindow : public QMenu {
    Q_OBJECT

  public:
    // `control` is the running agent that the preferences dialog reads and changes.
    TrayWindow(QWidget* parent, CacheControl& control);
    ~TrayWindow() override;

    void updateState(SyncActivityTableModel::SyncState state, QString const& host);
    void setIcon(int index, QString const& stateTooltip);
    void ensureTrayVisible();
    void setVisible(bool visible) override;

    // The preferences, history reset and quit, as the tray icon's context menu and the window's
    // own menu offer them.
    QMenu* actionsMenu() const { return actionsMenu_; }

  public slots:
    void slotStateUpdated(CorvaneSyncer::SyncActivityTableModel::SyncState state, QString host);
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void slotShowSettings();
    void slotShowAbout();
    void slotQuit();

  private:
    void buildContent();
    QWidget* dialogParent();
    int openHeight() const;

    CacheControl& control_;
    std::array<QPixmap, 3> trayImages_;
    QAction* settingsAction_;
    QAction* resetHistoryAction_;
    QAction* quitAction_;
    QMenu* actionsMenu_;
    QSystemTrayIcon* trayIcon_;
    QLabel* header_ = nullptr;
    QLabel* notice_ = nullptr;
    QPropertyAnimation animation_;
    SettingsDialog* settings_ = nullptr;
    AboutDialog* about_ = nullptr;
};

}  // namespace CorvaneSyncer
