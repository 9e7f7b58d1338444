// A stand-in for the desktop's notification service, for the tests of libqznotifications: it
// owns org.freedesktop.Notifications on the test's private session bus and is driven through
// its standard input and output.
//
// Output lines (tab-separated, "\n" in a text written as a backslash and "n"):
//   ready                                   the name is owned
//   notify <id> <summary> <body> <actions joined by ","> <sound-name hint>
//   close <id>                              CloseNotification of a shown id
//   close-unknown <id>                      CloseNotification of an id not shown (answered
//                                           with an error, as the interface asks)
// Input lines:
//   click <id> <action>     ActionInvoked(id, action) from the service, then, for a shown id
//                           and the "default" action, NotificationClosed(id, 2) as a real
//                           service does after a click
//   forget <id>             drops a shown id without a signal (it expired unseen)
//   rogue <id> <action>     the same ActionInvoked sent from another connection, which does
//                           not own the service's name
//   sync                    answers "synced" once every earlier line has been dealt with
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

namespace {

// Answers desktop notification calls on D-Bus and lets a test steer the signals that follow. A
// single GLib main loop dispatches both inputs: method calls reach OnMethod, and lines on standard
// input reach OnInput and then OnCommand. Both work on one Service, whose set of shown ids decides
// whether a close succeeds and whether a click also closes. Since the handlers run one after
// another in that loop, the shared state needs no lock. Closing standard input ends the loop and
// with it the process.
constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// GDBus checks each call against this XML before OnMethod runs, so an undeclared method or a wrong
// signature is refused by the library. The format strings in OnNotify and OnClose rely on that and
// must change together with it: Notify's input here is s, u, s, s, s, as, a{sv}, i.
constexpr char kIntrospection[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

struct Service {
    GDBusConnection* bus = nullptr;
    GDBusConnection* rogue = nullptr;
    GMainLoop* loop = nullptr;
    // Ids handed out by OnNotify and not yet closed, forgotten or clicked with "default".
    std::set<guint32> shown;
    // Only ever counts up, so an id that has left the set is not given to a later notification.
    guint32 nextId = 1;
};

// Keeps a text within one field of one output line, since a raw tab would split the field and a
// raw newline the line. The text must be non-null and end in a zero byte.
std::string Escaped(char const* text) {
    std::string out;
    for (char const* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            out += "\\n";
        } else if (*p == '\t') {
            out += "\\t";
        } else {
            out += *p;
        }
    }
    return out;
}

void Say(std::string const& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Standard output is normally a pipe here and thus fully buffered; without the flush a test
    // waiting for the line would hang.
    std::fflush(stdout);
}

// Broadcasts to every listener, as the destination is null. A floating variant passed as
// parameters is consumed by the call, so callers must not unref it.
void Emit(GDBusConnection* connection, char const* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, signal, parameters,
                                  nullptr);
    // Waits until the signal has been written out, so that a "synced" printed later means the
    // earlier signals have left this process.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

void OnNotify(Service& service, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gchar const* summary = nullptr;
    gchar const* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings are borrowed from parameters and are not freed, while the actions iterator
    // and the hints are owned and released below. The null places skip values, among them the
    // second argument, so each Notify gets a new id whatever the caller passed there.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                  &actions, &hints, nullptr);
    std::string actionList;
    gchar const* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) {
        // Keys and labels are joined alike in their order: the array "default", "Open" gives
        // "default,Open".
        actionList += (actionList.empty() ? "" : ",") + std::string(action);
    }
    g_variant_iter_free(actions);
    gchar const* sound = "";
    // Leaves the empty string in place when the hint is missing or not a string. A found value
    // points into hints, which is why hints is released only after the line is printed.
    g_variant_lookup(hints, "sound-name", "&s", &sound);
    guint32 const id = service.nextId++;
    service.shown.insert(id);
    Say("notify\t" + std::to_string(id) + "\t" + Escaped(summary) + "\t" + Escaped(body) + "\t" +
        actionList + "\t" + sound);
    g_variant_unref(hints);
    // A reader may see the notify line before the caller has its id. A click sent at once is still
    // handled only after this function returns, so its signal follows the reply on the same
    // connection.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

void OnClose(Service& service, GVariant* parameters, GDBusMethodInvocation* invocation) {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // The erase is both test and update: closing id 3 twice succeeds once, and the second call
    // gets the error.
    if (service.shown.erase(id) == 0) {
        Say("close-unknown\t" + std::to_string(id));
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "no such notification");
        return;
    }
    Say("close\t" + std::to_string(id));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Sent after the reply, with reason 3, where a click sends 2, so a listener can tell the two
    // closings apart.
    Emit(service.bus, "NotificationClosed", g_variant_new("(uu)", id, 3u));
}

void OnMethod(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    Service& service = *static_cast<Service*>(data);
    if (std::strcmp(method, "Notify") == 0) {
        OnNotify(service, parameters, invocation);
    } else if (std::strcmp(method, "CloseNotification") == 0) {
        OnClose(service, parameters, invocation);
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
        char const* const capabilities[] = {"actions", "body", "sound"};
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(^as)", const_cast<char**>(capabilities)));
    } else {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
}

void OnCommand(Service& service, std::string const& line) {
    std::istringstream words(line);
    std::string command;
    guint32 id = 0;
    std::string action;
    // Whitespace separates the words, which also drops the line's newline. Missing words leave id
    // at 0 and action empty, so "sync" alone is enough.
    words >> command >> id >> action;
    if (command == "click") {
        // Sent for an id that is not shown as well, which lets a test deliver a late click.
        Emit(service.bus, "ActionInvoked", g_variant_new("(us)", id, action.c_str()));
        // The action is compared first, so any other action leaves the id shown. Two "default"
        // clicks on id 5 give two ActionInvoked signals but one NotificationClosed.
        if (action == "default" && service.shown.erase(id) != 0) {
            Emit(service.bus, "NotificationClosed", g_variant_new("(uu)", id, 2u));
        }
    } else if (command == "forget") {
        service.shown.erase(id);
    } else if (command == "rogue") {
        Emit(service.rogue, "ActionInvoked", g_variant_new("(us)", id, action.c_str()));
    } else if (command == "sync") {
        Say("synced");
    }
}

gboolean OnInput(GIOChannel* channel, GIOCondition, gpointer data) {
    Service& service = *static_cast<Service*>(data);
    gchar* line = nullptr;
    // End of input and read errors both stop the loop. Returning FALSE also removes the watch.
    if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(service.loop);
        return FALSE;
    }
    OnCommand(service, line);
    g_free(line);
    return TRUE;
}

}  // namespace

int main() {
    Service service;
    GError* error = nullptr;
    service.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    gchar* const address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // g_bus_get_sync hands out one shared connection per process, so a second sender needs a
    // connection opened by address. The message-bus flag makes it register with the bus and get a
    // unique name of its own.
    service.rogue = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (service.bus == nullptr || service.rogue == nullptr) {
        std::fprintf(stderr, "fake_notifications: no session bus: %s\n",
                     error != nullptr ? error->message : "?");
        return 1;
    }
    GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GDBusInterfaceVTable const vtable = {OnMethod, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that finds the name owned also finds
    // the object. The service is passed by address and must outlive the loop.
    g_dbus_connection_register_object(service.bus, kPath, node->interfaces[0], &vtable, &service,
                                      nullptr, nullptr);
    GVariant* const reply = g_dbus_connection_call_sync(
        service.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "fake_notifications: RequestName: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    service.loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* const input = g_io_channel_unix_new(0);
    // G_IO_HUP is needed to wake the loop when the writer closes the pipe with no data left.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnInput, &service);
    // Calls that arrive between this line and the start of the loop wait in the main context and
    // are answered once it runs.
    Say("ready");
    g_main_loop_run(service.loop);
    g_io_channel_unref(input);
    g_main_loop_unref(service.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(service.rogue);
    g_object_unref(service.bus);
    return 0;
}
