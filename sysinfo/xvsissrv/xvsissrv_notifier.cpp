/*
 * Shows a desktop notice with one blocking D-Bus call. Show() opens a bus connection per notice,
 * and its guards release reply and connection on each return path after that.
 */
#include "xvsissrv_notifier.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace xvsissrv {

namespace {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

unsigned char Urgency(AlertLevel level) {
    switch (level) {
        case AlertLevel::Stop:
            return 2;
        case AlertLevel::Plain:
            return 0;
        default:
            return 1;
    }
}

}  // namespace

bool DbusNotifier::Show(AlertLevel level, const std::string& title, const std::string& text,
                        std::string& error) {
    sd_bus* raw = nullptr;
    if (const int opened = sd_bus_open_user(&raw); opened < 0) {
        error = std::string("no session bus: ") + std::strerror(-opened);
        return false;
    }
    const std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The signature's values in order: application name, 0 for no notice to replace, no icon,
    // title, text, an empty action list, one hint ("urgency" as a byte) and -1 to leave the
    // display time to the service.
    const int called = sd_bus_call_method(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", &callError, &reply, "susssasa{sv}i", "xvsissrv",
        0u, "", title.c_str(), text.c_str(), 0, 1, "urgency", "y", Urgency(level), -1);
    const std::unique_ptr<sd_bus_message, MessageUnref> owned(reply);
    if (called < 0) {
        // The text is copied into error before sd_bus_error_free() releases it.
        error = callError.message != nullptr ? callError.message : std::strerror(-called);
        sd_bus_error_free(&callError);
        return false;
    }
    return true;
}

}  // namespace xvsissrv
