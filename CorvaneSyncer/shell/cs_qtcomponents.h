#pragma once
// The agent's windows: the tray icon with its drop-down activity window, and the progress dialog
// of the transfers that desktop programs wait for.

#include "cs_cachesettings.h"

class QWidget;

namespace CorvaneSyncer {

// Both windows become children of `parent`, which owns and destroys them; `control` is the running
// agent that the preferences dialog reads and changes.
void CreateQtComponents(QWidget* parent, CacheControl& control);

}  // namespace CorvaneSyncer
