// The launcher's desk on this desktop: the machine's services and the launcher's windows (the
// modal error box and the application dialog).
#ifndef LAUNCHER_QTDESK_H
#define LAUNCHER_QTDESK_H

#include "launcher/DesktopServices.h"

namespace Launcher {

class QtDesk : public DesktopServices {
  public:
    // A critical box titled "Corvane Application Launcher": the key translated in the context
    // "QWidget", its "%1" replaced by the argument.
    void ShowError(std::string const& key, std::string const& argument) override;
    std::optional<boost::filesystem::path> ChooseApplication(
        boost::filesystem::path const& file,
        std::optional<boost::filesystem::path> const& offered) override;
};

}  // namespace Launcher

#endif
