// xvsisclt against the service, in a network namespace of the test's own: loopback and a veth
// pair, so that broadcasts have somewhere to go and never leave the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "qz_private_network.h"
#include "xvsissrv_service.h"

using namespace xvsissrv;

namespace {

// Set once in main before the tests run; the service fixture skips its tests while this is false.
bool gPrivateNetwork = false;

// Stands in for the desktop and keeps each notice as level, title and text joined by bars. The
// mutex guards the list, as the service may call Show while the test thread waits in WaitFor.
class RecordingNotifier : public Notifier {
  public:
    bool Show(AlertLevel level, const std::string& title, const std::string& text,
              std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back(std::to_string(static_cast<int>(level)) + "|" + title + "|" + text);
        changed.notify_all();
        return true;
    }
    // Returns as soon as count notices are there, or after five seconds with whatever has arrived,
    // so a lost notice fails the comparison instead of hanging the test. A notice that came before
    // the call is seen at once, because the condition is checked before waiting.
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return shown.size() >= count; });
        return shown;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> shown;
};

struct Outcome {
    int code;
    std::string out;
};

// Runs the client through the shell, so callers quote their arguments as on a command line. The
// environment text goes directly in front of the program path and has to end with a blank.
// Standard error is merged into the output.
Outcome Client(const std::string& arguments, const std::string& environment = "") {
    const std::string command = environment + XVSISCLT_PATH " " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[65536];
    // Reads to the end of the output before pclose; a client with much to say would otherwise
    // block on a full pipe.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        out.append(chunk, got);
    }
    const int status = pclose(pipe);
    // An exit status keeps just eight bits, so a client that returns -1 shows up as 255. The -1
    // here means that it did not exit by itself, for example because of a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::string kUsage =
    "Usage: xvsisclt -l [<wait>] [<port>]           : lookup with broadcast\n"
    "       xvsisclt -p <name/ip[:<port>]> [<wait>] : lookup specific host (ping)\n"
    "       xvsisclt -i <name/ip[:<port>]>          : get information from host\n"
    "       xvsisclt -n <name/ip[:<port>]> <format> <title> <text> : Send notification request\n"
    "  Following is for the XVSCS Service:\n"
    "       xvsisclt -S <name/ip[:<port>]>          : Send Status request to SCS server\n";

struct UsageCase {
    const char* arguments;
    int code;
    std::string out;
};

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, PrintsAndEnds) {
    const Outcome outcome = Client(GetParam().arguments);
    EXPECT_EQ(outcome.code, GetParam().code);
    EXPECT_EQ(outcome.out, GetParam().out);
}

// An unknown option prints the usage and ends with 0, while missing arguments end with 255. The -n
// case is one short: it has host, format and title but no text.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Usage,
    testing::Values(UsageCase{"", 255, kUsage}, UsageCase{"-x", 0, kUsage},
                    UsageCase{"-n 127.0.0.1 0101 Hi", 255, kUsage}, UsageCase{"-S", 255, kUsage},
                    UsageCase{"-Cp", 255, "Usage: xvsisclt -P <name/ip[:<port>]> <numlookup>\n"}));

class AgainstTheService : public testing::Test {
  protected:
    // Starts a service on fixed ports, since the tests name 27100 and 27101 on their command
    // lines. After a skip TearDown still runs, so the members must cope with never having been
    // set.
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace here";
        }
        out = std::tmpfile();
        log = std::make_unique<Log>(out);
        Settings settings;
        settings.dynamicPort = false;
        service = std::make_unique<Service>(settings, *log, notifier);
        ASSERT_TRUE(service->StartLookupServer());
        ASSERT_TRUE(service->StartInformationServer());
    }
    void TearDown() override {
        // Goes in reverse order of creation: the service was given the log, and the log was given
        // the file.
        service.reset();
        log.reset();
        if (out != nullptr) {
            std::fclose(out);
        }
    }
    std::FILE* out = nullptr;
    std::unique_ptr<Log> log;
    RecordingNotifier notifier;
    std::unique_ptr<Service> service;
};

const char kReplyEnd[] = ";InfP=27101,Ver=26.03.0.14;\n";

// A search from the back that is limited to position 0 tests whether the output starts with this
// text. The sender's address is left out because it depends on the interface.
TEST_F(AgainstTheService, BroadcastLookup) {
    const Outcome outcome = Client("-l 1");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out.rfind("Starting up Lookup client (port: 27100)...\n"
                                "Sending lookup broadcast...Waiting 1 seconds for replies...\n"
                                "Received from ",
                                0),
              0u)
        << outcome.out;
    EXPECT_NE(outcome.out.find(kReplyEnd), std::string::npos) << outcome.out;
}

// Both services run at once. The second has ports of its own, and the reply of the first must not
// turn up when 27200 is asked.
TEST_F(AgainstTheService, BroadcastToAnotherLookupPort) {
    Settings other;
    other.dynamicPort = false;
    other.lookupPort = 27200;
    other.infoPort = 27201;
    Service second(other, *log, notifier);
    ASSERT_TRUE(second.StartLookupServer());
    const Outcome outcome = Client("-l 1 27200");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_NE(outcome.out.find("(port: 27200)"), std::string::npos);
    EXPECT_NE(outcome.out.find(";InfP=27201,Ver=26.03.0.14;\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find(kReplyEnd), std::string::npos);
}

TEST_F(AgainstTheService, LookupOfOneHost) {
    Outcome outcome = Client("-p 127.0.0.1:27100 1");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_NE(outcome.out.find("Sending lookup to 127.0.0.1...\nWaiting 1 seconds for replies...\n"
                               "Received from 127.0.0.1 : "),
              std::string::npos)
        << outcome.out;
    // The name servers are out of reach in the namespace: give up on them soon.
    outcome = Client("-p no-such-host.invalid 1", "RES_OPTIONS='timeout:1 attempts:1' ");
    // A name that cannot be resolved makes the client fall back to a broadcast. The invalid domain
    // is reserved, so it does not resolve anywhere.
    EXPECT_NE(outcome.out.find("Sending lookup broadcast..."), std::string::npos) << outcome.out;
}

TEST_F(AgainstTheService, ReportArrivesWhole) {
    const Outcome outcome = Client("-i 127.0.0.1:27101");
    EXPECT_EQ(outcome.code, 0);
    const std::string head =
        "Starting up Information client (port: 27101) ...\n"
        "Sending requestWaiting for reply...Received from 127.0.0.1 :\n"
        "      <header>\n";
    EXPECT_EQ(outcome.out.substr(0, head.size()), head);
    const std::string end = "      </xvsoftware>\n\n";
    // Beyond asking for a long report, this has to be fatal: the subtraction below is unsigned and
    // would wrap if the output were shorter than the expected end.
    ASSERT_GT(outcome.out.size(), 2 * 1020u);
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - end.size()), end);
}

TEST_F(AgainstTheService, ReportFromAClosedPort) {
    const Outcome outcome = Client("-i 127.0.0.1:27999");
    EXPECT_EQ(outcome.code, 255);
    // 111 is the Linux number for a refused connection.
    EXPECT_NE(outcome.out.find("ERROR - Connecting socket failed (111): Connection refused\n"),
              std::string::npos);
}

// The client ends without waiting for an answer, so the notice may arrive after it has gone;
// WaitFor bridges that gap. The single quotes are for the shell and keep the double quotes inside
// the text. Format 01 arrives as level 1.
TEST_F(AgainstTheService, Notice) {
    const Outcome outcome = Client("-n 127.0.0.1 01 Hi 'Disk \"full\"'");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, "Starting up Information client (port: 27101) ...\nSending request");
    EXPECT_EQ(notifier.WaitFor(1), (std::vector<std::string>{"1|Hi|Disk \"full\""}));
}

// The client itself reports the refusal and ends with 255.
TEST_F(AgainstTheService, NoticeTooLongIsRefused) {
    const Outcome outcome = Client("-n 127.0.0.1 01 Hi " + std::string(2100, 'x'));
    EXPECT_EQ(outcome.code, 255);
    EXPECT_NE(outcome.out.find("ERROR - Notification request too long"), std::string::npos);
}

// Plays the configuration service for one connection. The socket listens before the client starts,
// so the client can connect even if the thread has not reached accept yet.
TEST_F(AgainstTheService, StatusOfTheConfigurationService) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(27102);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listen(listener, 1);
    std::string request;
    std::thread peer([&] {
        const int connection = accept(listener, nullptr, nullptr);
        char data[256] = {};
        const ssize_t got = recv(connection, data, sizeof data, 0);
        // A failed recv returns -1, which is raised to 0 and gives an empty request instead of a
        // huge length. The explicit length also keeps the NUL that ends the request.
        request.assign(data, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        send(connection, "ACTIVE 1", 8, 0);
        close(connection);
    });
    const Outcome outcome = Client("-S 127.0.0.1");
    // The thread writes to request, so it must be joined before that string is compared.
    peer.join();
    close(listener);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(request, std::string("XV SYSTEM CONFIGURATION: 1 STATUS") + '\0');
    EXPECT_EQ(outcome.out,
              "Starting up Information client (port: 27102) ...\nSending request"
              "Waiting for reply...Received from 127.0.0.1 : ACTIVE 1\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The ip commands run only after the private namespace has been entered; otherwise they would
    // change the interfaces of the machine itself. If either step fails, the flag stays false, the
    // usage tests still run and the service tests are skipped.
    gPrivateNetwork = qz_test::EnterPrivateNetwork() &&
                      std::system(
                          "ip link add xv0 type veth peer name xv1 && "
                          "ip addr add 10.77.0.1/24 dev xv0 && "
                          "ip addr add 10.77.0.2/24 dev xv1 && ip link set xv0 up && "
                          "ip link set xv1 up && ip route add default dev xv0") == 0;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
