// The service's servers on the loopback interface of a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz_private_network.h"
#include "xvsissrv_service.h"

using namespace xvsissrv;

namespace {

// Set once in main before the tests run. While it is false the server tests skip themselves, as
// they use fixed ports and many loopback peers.
bool gPrivateNetwork = false;

// Records notices instead of showing them, and can hold the caller inside Show to imitate a busy
// desktop. The mutex guards the gate, the counter and the list, and tests that read them directly
// must hold it.
class FakeNotifier : public Notifier {
  public:
    struct Shown {
        AlertLevel level;
        std::string title;
        std::string text;
    };
    bool Show(AlertLevel level, const std::string& title, const std::string& text,
              std::string&) override {
        std::unique_lock<std::mutex> lock(mutex);
        // Counted before the gate, so a test can tell that a call is under way although nothing
        // has been recorded yet.
        ++entered;
        changed.notify_all();
        // The wait gives up the mutex while the gate is shut, which lets Open() and WaitFor() take
        // it.
        opened.wait(lock, [this] { return open; });
        shown.push_back({level, title, text});
        changed.notify_all();
        return true;
    }
    // Waits up to five seconds for the given count and then returns whatever is there, so the
    // caller still has to check the size.
    std::vector<Shown> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return shown.size() >= count; });
        return shown;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened;
    std::condition_variable changed;
    bool open = true;
    int entered = 0;
    std::vector<Shown> shown;
};

// Takes the port in host byte order and converts it; port 0 leaves the choice to the kernel when
// binding.
sockaddr_in Address(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// The reply to one datagram, or nothing within the wait.
std::optional<std::string> Ask(const std::string& datagram, int port = 27100, int waitMs = 2000) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = Address("127.0.0.1", port);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
    // A datagram that gets no answer gives no error, so the timeout is the only sign of silence.
    pollfd wait{fd, POLLIN, 0};
    std::optional<std::string> reply;
    if (poll(&wait, 1, waitMs) == 1) {
        char data[1024];
        const ssize_t got = recv(fd, data, sizeof data, 0);
        // A failed receive becomes an empty reply, which stays distinct from no reply at all.
        reply = std::string(data, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    close(fd);
    return reply;
}

// Sends one request from the given loopback address and reads until the service closes.
std::string Request(const std::string& request, int port, const char* from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Binding the source address lets one test play many peers, since Linux accepts the whole 127
    // range on the loopback interface.
    const sockaddr_in local = Address(from, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const sockaddr_in to = Address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return "<no connection>";
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    pollfd wait{fd, POLLIN, 0};
    char data[65536];
    // Each read may wait ten seconds. If that runs out, the marker added below makes an expected
    // empty reply fail, so a connection left open does not go unnoticed.
    while (poll(&wait, 1, 10000) == 1) {
        const ssize_t got = recv(fd, data, sizeof data, 0);
        // An orderly close gives 0 and a reset gives -1; both count as closed, and what was read
        // so far is returned.
        if (got <= 0) {
            close(fd);
            return reply;
        }
        reply.append(data, static_cast<std::size_t>(got));
    }
    close(fd);
    return reply + "<still open>";
}

// Built from a count and a character because appending the literal "\0" would add nothing: it is
// read as an empty C string.
std::string WithNul(const std::string& text) {
    return text + std::string(1, '\0');
}

// Holds a service with its log in a temporary folder. The service is not built until Start(), so a
// test can change the settings or the environment first.
class Servers : public testing::Test {
  protected:
    Servers() {
        char pattern[] = "/tmp/xvsissrv_service_XXXXXX";
        folder = mkdtemp(pattern);
        out = std::fopen((folder + "/out").c_str(), "w+");
        log = std::make_unique<Log>(out);
        // With a dynamic port off, the tests can reach the information server at 27101.
        settings.dynamicPort = false;
    }
    ~Servers() override {
        // Torn down in reverse order of use: the service was built on the log, and the log on the
        // open file.
        service.reset();
        log.reset();
        std::fclose(out);
        unsetenv("QZ_DATA_XVSCS_V010");
        std::filesystem::remove_all(folder);
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all.
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace here";
        }
    }
    void Start() {
        service = std::make_unique<Service>(settings, *log, notifier);
        ASSERT_TRUE(service->StartLookupServer());
        ASSERT_TRUE(service->StartInformationServer());
    }
    // Reads the file through a second handle, so it sees just what the log has already flushed.
    std::string Logged() const {
        std::ifstream in(folder + "/out");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    int CountLogged(const std::string& what) const {
        const std::string text = Logged();
        int count = 0;
        // Moves on by one character after a hit, so overlapping matches would count too.
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    std::string folder;
    std::FILE* out;
    std::unique_ptr<Log> log;
    Settings settings;
    FakeNotifier notifier;
    std::unique_ptr<Service> service;
};

// Gives an empty string for a missing or short reply, so the comparison fails cleanly instead of
// substr throwing on a wrapped-round position.
std::string ReplyEnd(const std::optional<std::string>& reply, std::size_t length) {
    return reply && reply->size() >= length ? reply->substr(reply->size() - length) : "";
}

TEST_F(Servers, LookupAnsweredWithAndWithoutNul) {
    Start();
    for (const std::string& request :
         {std::string("XV SYSTEM LOOKUP: 1 ALL"), WithNul("XV SYSTEM LOOKUP: 1 ALL")}) {
        const std::optional<std::string> reply = Ask(request);
        ASSERT_TRUE(reply.has_value());
        // The expected end has 27 characters, and the terminating NUL makes 28.
        EXPECT_EQ(ReplyEnd(reply, 28), WithNul(";InfP=27101,Ver=26.03.0.14;"));
        char host[256] = {};
        gethostname(host, 255);
        // rfind with position 0 can only match at the start, which makes this a prefix test.
        EXPECT_EQ(reply->rfind(std::string(host) + ";1;", 0), 0u) << *reply;
        EXPECT_LE(reply->size(), 255u);
    }
}

// One extra space or one missing letter is enough to be ignored. The waits are short because
// silence is the expected result.
TEST_F(Servers, NearCommandsAreNotAnswered) {
    Start();
    EXPECT_FALSE(Ask("XV SYSTEM LOOKUP: 1 ALL ", 27100, 300).has_value());
    EXPECT_FALSE(Ask("XV SYSTEM LOOKUP: 1 AL", 27100, 300).has_value());
    EXPECT_EQ(CountLogged("[DEBUG] LUPreceiveData: invalid request\n"), 2);
}

// The file changes while the service is running, so every lookup has to reflect its current
// content. An active value of "yes" gives SCS and "0" gives scs; a value that is neither drops
// both fields from the reply.
TEST_F(Servers, LookupNamesTheConfigurationService) {
    std::filesystem::create_directories(folder + "/scs/dat");
    setenv("QZ_DATA_XVSCS_V010", (folder + "/scs").c_str(), 1);
    Start();
    for (const auto& [active, field] : {std::pair{"yes", ",SCS"}, std::pair{"0", ",scs"}}) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the lookup is sent.
        std::ofstream(folder + "/scs/dat/xvscs_scsinfo.xml")
            << "<scs><SCSActive>" << active << "</SCSActive><TCPPort>27102</TCPPort></scs>";
        const std::string end = std::string(";InfP=27101") + field + ",ScsP=27102,Ver=26.03.0.14;";
        EXPECT_EQ(ReplyEnd(Ask("XV SYSTEM LOOKUP: 1 ALL"), end.size() + 1), WithNul(end));
    }
    std::ofstream(folder + "/scs/dat/xvscs_scsinfo.xml") << "<SCSActive>maybe</SCSActive>";
    EXPECT_EQ(ReplyEnd(Ask("XV SYSTEM LOOKUP: 1 ALL"), 28), WithNul(";InfP=27101,Ver=26.03.0.14;"));
}

// The port is known only after the start, so the lookup reply must name the one really in use, and
// that port must serve the report.
TEST_F(Servers, DynamicPortIsNamedAndServes) {
    settings.dynamicPort = true;
    Start();
    const int port = service->InformationPort();
    EXPECT_NE(port, 27101);
    EXPECT_GT(port, 0);
    const std::string end = ";InfP=" + std::to_string(port) + ",Ver=26.03.0.14;";
    EXPECT_EQ(ReplyEnd(Ask("XV SYSTEM LOOKUP: 1 ALL"), end.size() + 1), WithNul(end));
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 XML"), port).rfind("      <header>\n", 0),
              0u);
}

TEST_F(Servers, ReportAtBaseIndentSixThenClosed) {
    Start();
    const std::string report = Request(WithNul("XV SYSTEM INFORMATION: 1 XML"), 27101);
    EXPECT_EQ(report.rfind("      <header>\n        <schemaversion>0.2.9</schemaversion>\n", 0),
              0u);
    // The closing line is 20 characters long: six spaces, a tag of 13 and the newline.
    EXPECT_EQ(report.substr(report.size() - 20), "      </xvsoftware>\n");
    // Requests may end in a NUL, but the report must not contain one.
    EXPECT_EQ(report.find('\0'), std::string::npos);
}

// Every request, served or refused, ends its connection.
TEST_F(Servers, EveryRequestEndsItsConnection) {
    settings.debug = 1;
    Start();
    EXPECT_EQ(Request("XV SYSTEM INFORMATION: 1 XML\n", 27101), "");
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 SETSCS main 27102"), 27101), "");
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 SETSCS main"), 27101), "");
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 NOTIFI 0101 \"Hi\" \"Disk full\""), 27101),
              "");
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 NOTIFI 0101 \"\" \"x\""), 27101), "");
    EXPECT_EQ(CountLogged("[ERROR] Invalid Information Request: XV SYSTEM INFORMATION: 1 XML\n"),
              1);
    EXPECT_EQ(CountLogged("[DEBUG] (NOT IMPLEMENTED) SaveSCSInfo: 'main' 27102\n"), 1);
    EXPECT_EQ(CountLogged("[ERROR] Malformed SETSCS request\n"), 1);
    EXPECT_EQ(CountLogged("[ERROR] Malformed NOTIFI request\n"), 1);
    // The connection can close before its notice has been shown, so the result has to be waited
    // for.
    const std::vector<FakeNotifier::Shown> shown = notifier.WaitFor(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].level, AlertLevel::Caution);
    EXPECT_EQ(shown[0].title, "Hi");
    EXPECT_EQ(shown[0].text, "Disk full");
}

// Connects but sends nothing. The service must give up after the 300 ms set here, well before the
// ten-second wait in Request() would run out.
TEST_F(Servers, SilentConnectionsAreClosed) {
    settings.requestWait = std::chrono::milliseconds(300);
    Start();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Request("", 27101), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(CountLogged("closed: no request in time"), 1);
}

TEST_F(Servers, PeersOutsideTheAllowListGetNothing) {
    // inet_addr gives network byte order, the form in which Settings::Allows compares peers.
    settings.allowedPeers = std::vector<in_addr_t>{inet_addr("127.0.0.2")};
    Start();
    EXPECT_FALSE(Ask("XV SYSTEM LOOKUP: 1 ALL", 27100, 300).has_value());
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 XML"), 27101), "");
    EXPECT_EQ(Request(WithNul("XV SYSTEM INFORMATION: 1 XML"), 27101, "127.0.0.2")
                  .rfind("      <header>\n", 0),
              0u);
    EXPECT_EQ(CountLogged("refused: not an allowed peer"), 2);
}

// While the desktop is busy with the first notice, 16 more wait; the rest are dropped, and so
// is a second notice of one peer within a second.
TEST_F(Servers, NoticesAreCapped) {
    // Shuts the gate, so the first notice stays inside Show and the later ones pile up behind it.
    notifier.open = false;
    Start();
    const std::string notice = WithNul("XV SYSTEM INFORMATION: 1 NOTIFI 02 \"T\" \"say \"hi\"\"");
    for (int peer = 1; peer <= 20; ++peer) {
        const std::string from = "127.0.0." + std::to_string(peer);
        EXPECT_EQ(Request(notice, 27101, from.c_str()), "");
        // Waits until the first notice has left the queue. Otherwise it could still take one of
        // the 16 places, and the number dropped would depend on timing.
        if (peer == 1) {
            std::unique_lock<std::mutex> lock(notifier.mutex);
            notifier.changed.wait(lock, [&] { return notifier.entered == 1; });
        }
    }
    // A repeat from the first peer, refused in addition to those that find the queue full.
    EXPECT_EQ(Request(notice, 27101, "127.0.0.1"), "");
    notifier.Open();
    // Leaves time for a surplus notice to turn up, which the exact count below would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<FakeNotifier::Shown> shown = notifier.WaitFor(17);
    EXPECT_EQ(shown.size(), 17u);
    EXPECT_EQ(shown[0].text, "say \"hi\"");
    EXPECT_EQ(shown[0].level, AlertLevel::Plain);
    // Peers 18, 19 and 20 find the queue full, and the repeat from peer 1 makes four. The 17 shown
    // are the one in progress and the 16 waiting.
    EXPECT_EQ(CountLogged("] Notification from 127.0.0."), 4);
}

// In Mac Roman 0x8e is an accented e and 0xa5 a bullet, which take two and three bytes in UTF-8.
// Of the formats tried, "0101" turns the conversion on, while "01" and "0102" do not.
TEST(NoticeText, MacRomanIsShownAsUtf8) {
    EXPECT_EQ(FromMacRoman("Caf\x8e \xa5"), "Caf\xc3\xa9 \xe2\x80\xa2");
    EXPECT_EQ(FromMacRoman("plain"), "plain");
    EXPECT_TRUE(ConversionFlagOf("0101"));
    EXPECT_FALSE(ConversionFlagOf("01"));
    EXPECT_FALSE(ConversionFlagOf("0102"));
}

}  // namespace

int main(int argc, char** argv) {
    // Done before any test opens a socket or starts a thread, so that all of them run in the new
    // network.
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
