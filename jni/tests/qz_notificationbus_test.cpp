// The notification bus against the fake service on a private session bus, from several threads
// at once: posts and withdrawals race with the clicks and closings the bus's thread hears.
#include "qz_notificationbus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// GLib locks with futexes of its own, which ThreadSanitizer cannot see: what its own code does
// to memory it hands between its threads is not a race of ours.
extern "C" char const* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n";
}

namespace {

// A child process with a pipe to its standard input and one from its standard output. It is
// told to end when the test process does, even by a crash, so no bus daemon is left behind.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        EXPECT_GT(pid_, 0);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        ::close(input_);
        std::fclose(output_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    std::string ReadLine() {
        char line[4096];
        if (std::fgets(line, sizeof line, output_) == nullptr) {
            return "";
        }
        std::string text = line;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }
    void Send(std::string const& line) {
        std::string const text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

std::vector<std::string> Fields(std::string const& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

class NotificationBusTest : public testing::Test {
  protected:
    void SetUp() override {
        bus_ = std::make_unique<Child>(std::vector<std::string>{
            "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" QZ_SESSION_CONF});
        std::string const address = bus_->ReadLine();
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        service_ = std::make_unique<Child>(std::vector<std::string>{QZ_FAKE_NOTIFICATIONS});
        ASSERT_EQ(service_->ReadLine(), "ready");
    }
    void TearDown() override {
        service_.reset();
        bus_.reset();
    }

    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> service_;
};

TEST_F(NotificationBusTest, PostsWithdrawalsAndClicksFromManyThreads) {
    std::mutex mutex;
    std::multiset<std::string> reported;
    auto bus = qz_jni::NotificationBus::Connect(
        [&](std::string const& type, std::string const& identifier) {
            std::lock_guard const lock(mutex);
            reported.insert(type + "/" + identifier);
        });
    ASSERT_TRUE(bus);

    constexpr int kThreads = 4;
    constexpr int kPosts = 25;
    // Every notification the service shows is clicked at once by a reader of its output, while
    // the posting threads withdraw every other one of theirs.
    std::map<std::string, std::string> titleById;
    std::thread clicker([&] {
        for (int shown = 0; shown < kThreads * kPosts;) {
            std::vector<std::string> const fields = Fields(service_->ReadLine());
            if (fields.empty() || fields[0].empty()) {
                return;
            }
            if (fields[0] == "notify") {
                titleById[fields[1]] = fields[2];
                service_->Send("click " + fields[1] + " default");
                ++shown;
            }
        }
    });
    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                std::string const identifier = std::to_string(t) + "-" + std::to_string(i);
                if (!bus->Post(std::string("job"), identifier, "job/" + identifier, "")) {
                    ++refused;
                }
                if (i % 2 == 1) {
                    bus->Withdraw("job", identifier);
                }
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    clicker.join();
    EXPECT_EQ(refused, 0);

    // Each click is heard on the bus's thread after its notification was posted; a withdrawn
    // one may be clicked before or after it was closed. Every report names what was clicked.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard const lock(mutex);
            if (reported.size() >= static_cast<std::size_t>(kThreads * kPosts / 2)) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bus.reset();
    std::set<std::string> titles;
    for (auto const& [id, title] : titleById) {
        titles.insert(title);
    }
    std::lock_guard const lock(mutex);
    EXPECT_GE(reported.size(), static_cast<std::size_t>(kThreads * kPosts / 2));
    for (std::string const& name : reported) {
        EXPECT_TRUE(titles.contains(name)) << name;
        EXPECT_EQ(reported.count(name), 1u) << name;
    }
}

TEST_F(NotificationBusTest, EndsWhileSignalsAreStillArriving) {
    for (int round = 0; round < 5; ++round) {
        auto bus = qz_jni::NotificationBus::Connect([](std::string const&, std::string const&) {});
        ASSERT_TRUE(bus);
        ASSERT_TRUE(bus->Post(std::string("t"), std::string("i"), "t", ""));
        std::vector<std::string> const fields = Fields(service_->ReadLine());
        ASSERT_EQ(fields[0], "notify");
        for (int i = 0; i < 20; ++i) {
            service_->Send("click " + fields[1] + " other");
        }
    }
}

}  // namespace
