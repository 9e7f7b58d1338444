#include "qz_notificationbus.h"

#include <gio/gio.h>
#include <signal.h>

namespace qz_jni {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kDefaultAction[] = "default";
constexpr char kDefaultSound[] = "message-new-instant";
// A service that does not answer within this time is taken as absent, so that a hung
// notification daemon cannot hold a thread of the Java server for long.
constexpr int kCallTimeoutMs = 5000;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The errors that mean no notification service is there to take the call.
bool MeansNoService(GError const* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

VariantPtr CallService(GDBusConnection* connection, char const* method, GVariant* arguments,
                       GVariantType const* replyType, ErrorPtr& error) {
    GError* raw = nullptr;
    GVariant* const reply = g_dbus_connection_call_sync(
        connection, kService, kPath, kInterface, method, arguments, replyType,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
    error.reset(raw);
    return VariantPtr(reply);
}

// GIO sets SIGPIPE to be ignored the first time its socket class is set up. Its sockets never
// raise the signal (they send with MSG_NOSIGNAL), and the loading process (a Java VM keeps a
// handler of its own there) gets its own disposition back at once.
void SetUpSocketsKeepingSigpipe() {
    struct sigaction previous {};
    bool const saved = ::sigaction(SIGPIPE, nullptr, &previous) == 0;
    g_type_class_unref(g_type_class_ref(G_TYPE_SOCKET));
    if (saved) {
        ::sigaction(SIGPIPE, &previous, nullptr);
    }
}

GDBusConnection* OpenSessionBus() {
    SetUpSocketsKeepingSigpipe();
    gchar* const address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) {
        return nullptr;
    }
    // A connection of our own rather than the process's shared one, so that unloading the
    // library can close it without pulling it from under anyone else.
    GDBusConnection* const connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection != nullptr) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    return connection;
}

}  // namespace

void NotificationRegistry::Add(Key const& key, std::uint32_t id) {
    idsByKey_[key].push_back(id);
    keyById_[id] = key;
}

std::optional<std::uint32_t> NotificationRegistry::TakeFirst(Key const& key) {
    auto const found = idsByKey_.find(key);
    if (found == idsByKey_.end()) {
        return std::nullopt;
    }
    std::uint32_t const id = found->second.front();
    Forget(id);
    return id;
}

std::optional<NotificationRegistry::Key> NotificationRegistry::KeyOf(std::uint32_t id) const {
    auto const found = keyById_.find(id);
    if (found == keyById_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void NotificationRegistry::Forget(std::uint32_t id) {
    auto const found = keyById_.find(id);
    if (found == keyById_.end()) {
        return;
    }
    auto const ids = idsByKey_.find(found->second);
    std::erase(ids->second, id);
    if (ids->second.empty()) {
        idsByKey_.erase(ids);
    }
    keyById_.erase(found);
}

std::unique_ptr<NotificationBus> NotificationBus::Connect(ActivationHandler onActivated) {
    GDBusConnection* const connection = OpenSessionBus();
    if (connection == nullptr) {
        return nullptr;
    }
    std::unique_ptr<NotificationBus> bus(new NotificationBus(connection, std::move(onActivated)));
    bus->Subscribe();
    bus->thread_ = std::thread([raw = bus.get()] { raw->Run(); });
    return bus;
}

NotificationBus::NotificationBus(GDBusConnection* connection, ActivationHandler onActivated)
    : connection_(connection),
      context_(g_main_context_new()),
      onActivated_(std::move(onActivated)) {}

NotificationBus::~NotificationBus() {
    stopping_ = true;
    // The thread ends once the subscription's last pending signal has been dealt with; its
    // destroy notice arrives through the same context.
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_context_unref(context_);
}

// Signals are dispatched to the context that is the thread default when subscribing, so the
// subscription is made here with ours pushed, before the thread that iterates it starts: no
// signal can slip past between connecting and listening.
void NotificationBus::Subscribe() {
    auto const onSignal = [](GDBusConnection*, gchar const*, gchar const*, gchar const*,
                             gchar const* name, GVariant* parameters, gpointer self) {
        static_cast<NotificationBus*>(self)->OnSignal(name, parameters);
    };
    auto const onGone = [](gpointer self) {
        static_cast<NotificationBus*>(self)->subscriptionGone_ = true;
    };
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(connection_, kService, kInterface, nullptr,
                                                       kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       onSignal, this, onGone);
    g_main_context_pop_thread_default(context_);
}

void NotificationBus::Run() {
    pthread_setname_np(pthread_self(), "qznotify");
    g_main_context_push_thread_default(context_);
    while (!subscriptionGone_) {
        g_main_context_iteration(context_, TRUE);
    }
    g_main_context_pop_thread_default(context_);
}

void NotificationBus::OnSignal(char const* name, void* parameters) {
    auto* const values = static_cast<GVariant*>(parameters);
    std::string_view const signal = name;
    if (signal == "NotificationClosed" && g_variant_is_of_type(values, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(values, "(uu)", &id, &reason);
        std::lock_guard const lock(mutex_);
        registry_.Forget(id);
    } else if (signal == "ActionInvoked" && g_variant_is_of_type(values, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        gchar const* action = nullptr;
        g_variant_get(values, "(u&s)", &id, &action);
        if (std::string_view(action) != kDefaultAction || stopping_) {
            return;
        }
        std::optional<NotificationRegistry::Key> key;
        {
            std::lock_guard const lock(mutex_);
            key = registry_.KeyOf(id);
        }
        if (key) {
            onActivated_(key->first, key->second);
        }
    }
}

bool NotificationBus::Post(std::optional<std::string> const& type,
                           std::optional<std::string> const& identifier, std::string const& title,
                           std::string const& body) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kDefaultSound));
    GVariant* const arguments = g_variant_new("(susssasa{sv}i)", "", 0u, "", title.c_str(),
                                              body.c_str(), &actions, &hints, -1);

    // Held across the call, so that a click the service reports at once waits until its id is
    // known.
    std::lock_guard const lock(mutex_);
    ErrorPtr error;
    VariantPtr const reply =
        CallService(connection_, "Notify", arguments, G_VARIANT_TYPE("(u)"), error);
    if (!reply) {
        return !MeansNoService(error.get());
    }
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    if (type && identifier) {
        registry_.Add({*type, *identifier}, id);
    }
    return true;
}

bool NotificationBus::Withdraw(std::string const& type, std::string const& identifier) {
    std::lock_guard const lock(mutex_);
    // An id whose NotificationClosed has not arrived yet may already be gone from the service;
    // it answers such a close with an error, and the next one is tried.
    while (std::optional<std::uint32_t> const id = registry_.TakeFirst({type, identifier})) {
        ErrorPtr error;
        VariantPtr const reply = CallService(connection_, "CloseNotification",
                                             g_variant_new("(u)", *id), nullptr, error);
        if (reply) {
            return true;
        }
        if (MeansNoService(error.get())) {
            return false;
        }
    }
    return false;
}

}  // namespace qz_jni
