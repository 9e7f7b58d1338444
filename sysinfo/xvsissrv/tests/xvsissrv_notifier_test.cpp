// Notices reach a fake notification service on a private session bus (Debian's dbus-daemon).
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xvsissrv_notifier.h"

using namespace xvsissrv;

namespace {

// One decoded Notify call. The urgency stays -1 when the hints carry no "urgency" entry, so a
// missing hint cannot pass for level 0.
struct Received {
    std::string app;
    std::string summary;
    std::string body;
    int urgency = -1;
};

// The session bus's notification service, as far as Notify goes.
class FakeNotifications {
  public:
    // Connects to the given bus, takes the well-known name and registers the object, stopping at
    // the first step that fails. A failure is kept in ok_ rather than thrown, so a test has to
    // check Ok() before relying on the service.
    explicit FakeNotifications(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        // Marks the connection as a client of a message bus, so that sd-bus performs the Hello
        // handshake. Without it there is no unique name, and the name request below would fail.
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0 &&
              sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", kTable, this) >= 0;
        // Started last, so that the setup calls above and the processing loop do not use the
        // connection at the same time.
        thread_ = std::thread([this] {
            while (!stop_) {
                // A positive result means that something was handled, so the queue is drained
                // before the thread sleeps.
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // The timeout is in microseconds: 50000 is 50 ms, which bounds how long the
                // destructor waits for the thread to see stop_.
                sd_bus_wait(bus_, 50000);
            }
        });
    }
    ~FakeNotifications() {
        // The flag must be set before the join, or the loop would not end, and the connection is
        // released only once the thread has stopped using it.
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool Ok() const { return ok_; }
    // Returns a copy made under the lock, so the caller can read it while the bus thread goes on
    // adding notices.
    std::vector<Received> Notices() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }

  private:
    // Runs on the bus thread for each incoming call and unpacks the arguments in signature order,
    // since a message can only be read front to back.
    static int Notify(sd_bus_message* message, void* self, sd_bus_error*) {
        Received received;
        const char* app = nullptr;
        const char* icon = nullptr;
        const char* summary = nullptr;
        const char* body = nullptr;
        uint32_t replaces = 0;
        // The strings read here point into the message, which is why they are copied into the
        // record before the handler returns.
        sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
        received = {app, summary, body, -1};
        // Steps over the array of actions; the hints that follow cannot be reached otherwise.
        sd_bus_message_skip(message, "as");
        sd_bus_message_enter_container(message, 'a', "{sv}");
        // One pass per hint; entering returns 0 at the end of the array, which ends the loop.
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(message, "s", &key);
            if (std::strcmp(key, "urgency") == 0) {
                uint8_t urgency = 0;
                // The hint must be a variant holding a byte. Any other type leaves the local at 0.
                sd_bus_message_read(message, "v", "y", &urgency);
                received.urgency = urgency;
            } else {
                // An entry can be left only when it has been read to its end, so the unwanted
                // value is skipped.
                sd_bus_message_skip(message, "v");
            }
            sd_bus_message_exit_container(message);
        }
        auto* fake = static_cast<FakeNotifications*>(self);
        {
            std::lock_guard<std::mutex> lock(fake->mutex_);
            fake->notices_.push_back(received);
        }
        // Replying after the notice is stored means that a caller who waits for the reply finds it
        // in Notices() straight away.
        return sd_bus_reply_method_return(message, "u", 1u);
    }

    static constexpr sd_bus_vtable kTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    // Guards notices_, which the bus thread fills and the test thread reads.
    std::mutex mutex_;
    std::vector<Received> notices_;
    std::thread thread_;
};

// Gives each test a session bus of its own and points the environment at it, so no desktop session
// is needed or touched.
class SessionBus : public testing::Test {
  protected:
    void SetUp() override {
        // The daemon stays this process's child: stopped and reaped in TearDown.
        daemon_ = popen("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1", "r");
        ASSERT_NE(daemon_, nullptr);
        char address[512] = {};
        char pid[32] = {};
        const bool read = std::fgets(address, sizeof address, daemon_) != nullptr &&
                          std::fgets(pid, sizeof pid, daemon_) != nullptr;
        // popen succeeds even if the shell cannot find the program, so a missing daemon shows up
        // here as end of file.
        if (!read) {
            GTEST_SKIP() << "dbus-daemon could not start";
        }
        address[std::strcspn(address, "\n")] = '\0';
        daemonPid_ = std::atoi(pid);
        address_ = address;
        setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    }
    void TearDown() override {
        // Process id 0 would make kill signal the test's whole process group, hence the check.
        if (daemonPid_ > 0) {
            kill(daemonPid_, SIGTERM);
        }
        if (daemon_ != nullptr) {
            // pclose waits for the child to exit, so the signal has to be sent first.
            pclose(daemon_);
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::FILE* daemon_ = nullptr;
    std::string address_;
    int daemonPid_ = 0;
};

// Stop, Caution and Plain must arrive as urgencies 2, 1 and 0, and markup characters in the body
// must arrive unchanged.
TEST_F(SessionBus, NoticesReachTheServiceWithTheirUrgency) {
    FakeNotifications fake(address_);
    ASSERT_TRUE(fake.Ok());
    DbusNotifier notifier;
    std::string error;
    EXPECT_TRUE(notifier.Show(AlertLevel::Stop, "Disk", "full & <gone>", error)) << error;
    EXPECT_TRUE(notifier.Show(AlertLevel::Caution, "Caf\xc3\xa9", "b", error)) << error;
    EXPECT_TRUE(notifier.Show(AlertLevel::Plain, "c", "d", error)) << error;
    const std::vector<Received> notices = fake.Notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].app, "xvsissrv");
    EXPECT_EQ(notices[0].summary, "Disk");
    EXPECT_EQ(notices[0].body, "full & <gone>");
    EXPECT_EQ(notices[0].urgency, 2);
    EXPECT_EQ(notices[1].summary, "Caf\xc3\xa9");
    EXPECT_EQ(notices[1].urgency, 1);
    EXPECT_EQ(notices[2].urgency, 0);
}

// The bus itself is up but nobody owns the notification name, so the call has to fail and leave a
// message.
TEST_F(SessionBus, NoServiceOnTheBusFails) {
    DbusNotifier notifier;
    std::string error;
    EXPECT_FALSE(notifier.Show(AlertLevel::Stop, "a", "b", error));
    EXPECT_FALSE(error.empty());
}

TEST(NoSessionBus, Fails) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // sd-bus falls back to a socket under this directory when the address variable is unset, so
    // both routes have to be closed.
    setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    DbusNotifier notifier;
    std::string error;
    EXPECT_FALSE(notifier.Show(AlertLevel::Stop, "a", "b", error));
    EXPECT_NE(error.find("no session bus"), std::string::npos) << error;
}

}  // namespace
