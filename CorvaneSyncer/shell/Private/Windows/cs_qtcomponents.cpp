/*
 * Creates the tray window and the progress dialog, handing both the given parent.
 */
#include "cs_qtcomponents.h"

#include "cs_progressdialog.h"
#include "cs_traywindow.h"

namespace CorvaneSyncer {

void CreateQtComponents(QWidget* parent, CacheControl& control) {
    new TrayWindow(parent, control);
    new ProgressDialog(parent);
}

}  // namespace CorvaneSyncer
