// Desktop notices through the session bus's notification service
// (org.freedesktop.Notifications): Stop is shown as critical, Caution as normal, Plain as low.
#ifndef XVSISSRV_NOTIFIER_H
#define XVSISSRV_NOTIFIER_H

#include <string>

#include "xvsissrv_protocol.h"

namespace xvsissrv {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // False when the notice could not be handed over (no session bus, no service).
    virtual bool Show(AlertLevel level, const std::string& title, const std::string& text,
                      std::string& error) = 0;
};

class DbusNotifier : public Notifier {
  public:
    bool Show(AlertLevel level, const std::string& title, const std::string& text,
              std::string& error) override;
};

}  // namespace xvsissrv

#endif
