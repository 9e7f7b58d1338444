// Desktop notifications over the session bus's notification service, the Linux counterpart of
// the notification center that the Java server's notification class talks to.
//
// Wire form (the freedesktop notification interface at /org/freedesktop/Notifications):
//   Notify(app_name "", replaces_id 0, app_icon "", summary = title,
//          body = subtitle and informative text on lines of their own,
//          actions ["default", "Open"], hints {"sound-name": "message-new-instant"},
//          expire_timeout -1) -> id
//   CloseNotification(id)
//   signal ActionInvoked(id, action_key): a click when action_key is "default"
//   signal NotificationClosed(id, reason): the id is no longer delivered
// Only signals sent by the owner of the service's name are heard.
#ifndef QZ_NOTIFICATIONBUS_H
#define QZ_NOTIFICATIONBUS_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

using GDBusConnection = struct _GDBusConnection;
using GMainContext = struct _GMainContext;

namespace qz_jni {

// The notifications this process posted and the service still shows: (type, identifier) to
// their ids in posting order, and back.
class NotificationRegistry {
  public:
    using Key = std::pair<std::string, std::string>;

    void Add(Key const& key, std::uint32_t id);
    // The earliest id posted under key, taken out of the registry; nothing when there is none.
    std::optional<std::uint32_t> TakeFirst(Key const& key);
    std::optional<Key> KeyOf(std::uint32_t id) const;
    void Forget(std::uint32_t id);

  private:
    std::map<Key, std::deque<std::uint32_t>> idsByKey_;
    std::map<std::uint32_t, Key> keyById_;
};

class NotificationBus {
  public:
    using ActivationHandler =
        std::function<void(std::string const& type, std::string const& identifier)>;

    // Connects to the session bus and starts the thread that hears the service's signals and
    // reports clicks on it; nothing when there is no session bus.
    static std::unique_ptr<NotificationBus> Connect(ActivationHandler onActivated);
    ~NotificationBus();
    NotificationBus(NotificationBus const&) = delete;
    NotificationBus& operator=(NotificationBus const&) = delete;

    // Hands a notification to the service; false when no service answers on the bus. Without
    // a type or an identifier it is shown but never found again.
    bool Post(std::optional<std::string> const& type, std::optional<std::string> const& identifier,
              std::string const& title, std::string const& body);
    // Withdraws the earliest still delivered notification posted under (type, identifier).
    bool Withdraw(std::string const& type, std::string const& identifier);

  private:
    NotificationBus(GDBusConnection* connection, ActivationHandler onActivated);
    void Subscribe();
    void Run();
    void OnSignal(char const* name, void* parameters);

    GDBusConnection* const connection_;
    GMainContext* const context_;
    ActivationHandler const onActivated_;
    std::mutex mutex_;  // guards registry_ across each call to the service and its outcome
    NotificationRegistry registry_;
    unsigned subscription_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> subscriptionGone_{false};
    std::thread thread_;
};

}  // namespace qz_jni

#endif
