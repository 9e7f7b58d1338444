#include "cs_qtcomponents.h"

namespace CorvaneSyncer {

// Placeholder until the tray window and the progress dialog exist: the agent runs windowless.
void CreateQtComponents(QWidget* /*parent*/, CacheControl& /*control*/) {}

}  // namespace CorvaneSyncer
