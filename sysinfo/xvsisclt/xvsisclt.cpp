// xvsisclt: finds system-information services by broadcast or on one host, fetches a report,
// sends a notice, asks the configuration service for its status, and runs two load loops.
// Requests are the service's protocol texts; what comes back is printed on standard output.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

// SysLookup sends this text without its NUL, 23 bytes counted by strlen. SysLookupCont sends it
// with the NUL, 24 bytes counted by sizeof, so changing the array to a pointer would break the
// second count.
constexpr char kLookup[] = "XV SYSTEM LOOKUP: 1 ALL";
constexpr char kReport[] = "XV SYSTEM INFORMATION: 1 XML";
constexpr char kStatus[] = "XV SYSTEM CONFIGURATION: 1 STATUS";
// Compared with the request's length before its NUL is added, so the largest notice that passes
// puts 2048 bytes on the wire.
constexpr std::size_t kRequestLimit = 2047;

constexpr char kUsage[] =
    "Usage: xvsisclt -l [<wait>] [<port>]           : lookup with broadcast\n"
    "       xvsisclt -p <name/ip[:<port>]> [<wait>] : lookup specific host (ping)\n"
    "       xvsisclt -i <name/ip[:<port>]>          : get information from host\n"
    "       xvsisclt -n <name/ip[:<port>]> <format> <title> <text> : Send notification "
    "request\n"
    "  Following is for the XVSCS Service:\n"
    "       xvsisclt -S <name/ip[:<port>]>          : Send Status request to SCS server\n";

// Defaults for one run. main lets the command line replace the port its command uses and then
// hands the set on by const reference.
struct Ports {
    int lookup = 27100;
    int information = 27101;
    int configuration = 27102;
};

// A descriptor closed when it goes.
class Socket {
  public:
    // A failed creation is not reported here: fd_ holds -1 and errno the reason, so ok() has to be
    // asked before the descriptor is used.
    explicit Socket(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // The object owns its descriptor. A copy would close the same number twice, and by the second
    // time that number may belong to another open file.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// "name", "name:port": the name, and the port into *port when one is given.
std::string SplitHost(const std::string& argument, int& port) {
    // The last colon divides the text: "box:27200" returns "box" and sets port to 27200. Without a
    // colon port is left alone, which is how the defaults in Ports survive. Text after the colon
    // that does not start with a number gives port 0.
    const std::size_t colon = argument.rfind(':');
    if (colon == std::string::npos) {
        return argument;
    }
    port = std::atoi(argument.c_str() + colon + 1);
    return argument.substr(0, colon);
}

// Tries the text as a dotted address first and asks the resolver only when that fails, taking the
// first address it returns. Callers treat an empty result differently: SysLookup broadcasts,
// OrLocal falls back to loopback and SysLookupCont gives up.
std::optional<in_addr> Resolve(const std::string& host) {
    in_addr address{};
    if (host.empty()) {
        return std::nullopt;
    }
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return address;
    }
    addrinfo hints{};
    // Limiting the answer to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    // The address is copied out before the list is freed, because found->ai_addr lies in memory
    // that freeaddrinfo releases.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

sockaddr_in Endpoint(in_addr address, int port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = address;
    // The address is already in network byte order, so only the port is converted. The cast keeps
    // the low 16 bits: 65537 would become port 1.
    endpoint.sin_port = htons(static_cast<uint16_t>(port));
    return endpoint;
}

in_addr OrLocal(const std::string& host) {
    const std::optional<in_addr> address = Resolve(host);
    in_addr local{};
    local.s_addr = htonl(INADDR_LOOPBACK);
    return address ? *address : local;
}

std::string Dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

bool Connect(const Socket& socket, in_addr address, int port) {
    const sockaddr_in endpoint = Endpoint(address, port);
    return connect(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

bool SendWithNul(const Socket& socket, const std::string& request) {
    // The NUL marks the end of the request within the TCP stream, so size() + 1 bytes go out: 29
    // for kReport. A short send counts as failure. MSG_NOSIGNAL turns a closed connection into an
    // error return, where SIGPIPE would end the program.
    return send(socket.fd(), request.c_str(), request.size() + 1, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size() + 1);
}

// Checks the socket, connects and sends the request with its NUL, printing what every command
// prints on the way; false after a failure message.
bool ConnectAndSend(const Socket& socket, in_addr address, int port, const std::string& request,
                    bool withErrorText = false) {
    if (!socket.ok()) {
        std::printf("ERROR - Creating socket failed (%d)\n", errno);
        return false;
    }
    if (!Connect(socket, address, port)) {
        if (withErrorText) {
            std::printf("ERROR - Connecting socket failed (%d): %s\n", errno, std::strerror(errno));
        } else {
            std::printf("ERROR - Connecting socket failed (%d)\n", errno);
        }
        return false;
    }
    std::printf("Sending request");
    if (!SendWithNul(socket, request)) {
        std::printf("ERROR - Send request failed (%d)\n", errno);
        return false;
    }
    return true;
}

// One request, then replies from any number of hosts until the time is up. An empty or
// unresolvable host means broadcast. The result is 0 even when nobody answers; -1 is kept for
// failures up to and including the send.
int SysLookup(int waitSeconds, const std::string& host, const Ports& ports) {
    std::printf("Starting up Lookup client (port: %d)...\n", ports.lookup);
    const Socket socket(SOCK_DGRAM);
    if (!socket.ok()) {
        std::printf("ERROR - Creating socket failed (%d)\n", errno);
        return -1;
    }
    in_addr target{};
    if (const std::optional<in_addr> address = Resolve(host)) {
        std::printf("Sending lookup to %s...\n", host.c_str());
        target = *address;
    } else {
        const int on = 1;
        // Without this option the kernel refuses to send a datagram to the broadcast address.
        if (setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            std::printf("ERROR - Setting up socket options failed (%d)\n", errno);
            return -1;
        }
        std::printf("Sending lookup broadcast...");
        target.s_addr = htonl(INADDR_BROADCAST);
    }
    const sockaddr_in endpoint = Endpoint(target, ports.lookup);
    if (sendto(socket.fd(), kLookup, std::strlen(kLookup), 0,
               reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) < 0) {
        std::printf("ERROR - Sending broadcast failed (%d)\n", errno);
        return -1;
    }
    std::printf("Waiting %d seconds for replies...\n", waitSeconds);
    // Flushed before the wait, since output to a pipe or file would otherwise stay in the buffer
    // until later.
    std::fflush(stdout);
    // The end is fixed once, so replies do not prolong the wait, and the steady clock keeps
    // changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        // Worked out anew for each round: with a wait of 5 seconds and a reply after 1.2, the next
        // poll gets at most 3800 ms. Less than a whole millisecond is cut to 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{socket.fd(), POLLIN, 0};
        // The test for time left must come first, because a negative timeout makes poll wait
        // without limit. A wait of 0 or less therefore ends here before any reply is read. A
        // timeout and a poll error both end the loop too.
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        // Zero-filled, with the last byte held back from recvfrom, so the text is terminated for
        // printf. A datagram longer than 1024 bytes is cut. A failed receive prints nothing and
        // the loop goes on to the deadline.
        char reply[1025] = {};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (recvfrom(socket.fd(), reply, sizeof reply - 1, 0, reinterpret_cast<sockaddr*>(&from),
                     &length) >= 0) {
            std::printf("Received from %s : %s\n", Dotted(from.sin_addr).c_str(), reply);
            std::fflush(stdout);
        }
    }
    return 0;
}

// Reads until the peer closes; false on a receive error.
bool ReceiveAll(const Socket& socket, std::string& reply, int* pieces = nullptr) {
    char piece[1020];
    for (;;) {
        // TCP keeps no message boundaries, so the peer's close, seen as 0 bytes, is the end of the
        // reply. A peer that keeps the connection open keeps this loop waiting.
        const ssize_t got = recv(socket.fd(), piece, sizeof piece, 0);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        reply.append(piece, static_cast<std::size_t>(got));
        // Counts receive calls that brought data, not messages, so equal replies can give
        // different counts. It adds to the caller's value, which must start at 0.
        if (pieces != nullptr) {
            ++*pieces;
        }
    }
}

int SysInformation(const std::string& host, const Ports& ports) {
    std::printf("Starting up Information client (port: %d) ...\n", ports.information);
    const Socket socket(SOCK_STREAM);
    const in_addr address = OrLocal(host);
    if (!ConnectAndSend(socket, address, ports.information, kReport, true)) {
        return -1;
    }
    std::printf("Waiting for reply...");
    std::string reply;
    if (!ReceiveAll(socket, reply)) {
        std::printf("ERROR - Data receive failed (%d)\n", errno);
        return -1;
    }
    std::printf("Received from %s :\n", Dotted(address).c_str());
    // Written by length because the reply may contain NUL bytes, at which a %s would stop.
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::printf("\n");
    return 0;
}

// Valid UTF-8 of at most 1023 bytes, whole characters only.
std::string Reencoded(const std::string& text) {
    std::string valid;
    // Broken sequences are replaced first, since utf8::next below throws on invalid input. A
    // replacement character takes three bytes, so the text can grow here, and the length is
    // limited afterwards.
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    std::string cut;
    for (auto at = valid.begin(); at != valid.end();) {
        auto next = at;
        utf8::next(next, valid.end());
        // With 1022 bytes collected, a two-byte character would make 1024, so the loop stops and
        // 1022 bytes are returned, not half a character.
        if (cut.size() + static_cast<std::size_t>(next - at) > 1023) {
            break;
        }
        cut.append(at, next);
        at = next;
    }
    return cut;
}

// Success means that the request was sent; no reply is read. title and text are taken by value
// because they may be rewritten below.
int Notification(const std::string& host, const std::string& format, std::string title,
                 std::string text, const Ports& ports) {
    // The ninth and tenth characters decide whether both texts are re-encoded: "0000000001"
    // qualifies, "01" is too short. The size test comes first so that neither index runs past the
    // end.
    if (format.size() >= 10 && format[8] == '0' && format[9] == '1') {
        title = Reencoded(title);
        text = Reencoded(text);
    }
    // The fixed parts take 38 bytes. With a format of 10 and two texts of 1023 bytes the request
    // reaches 2094, so re-encoding alone does not keep it within kRequestLimit and the check below
    // is still needed.
    const std::string request =
        "XV SYSTEM INFORMATION: 1 NOTIFI " + format + " \"" + title + "\" \"" + text + "\"";
    // The service reads at most this much of a request: a longer notice is refused here.
    if (request.size() > kRequestLimit) {
        std::printf("ERROR - Notification request too long (%zu characters)\n", request.size());
        return -1;
    }
    std::printf("Starting up Information client (port: %d) ...\n", ports.information);
    const Socket socket(SOCK_STREAM);
    return ConnectAndSend(socket, OrLocal(host), ports.information, request) ? 0 : -1;
}

int SCSStatus(const std::string& host, const Ports& ports) {
    std::printf("Starting up Information client (port: %d) ...\n", ports.configuration);
    const Socket socket(SOCK_STREAM);
    const in_addr address = OrLocal(host);
    if (!ConnectAndSend(socket, address, ports.configuration, kStatus)) {
        return -1;
    }
    std::printf("Waiting for reply...");
    char reply[1025] = {};
    // A single receive, unlike ReceiveAll: what arrives first, up to 1024 bytes, is taken as the
    // whole status. A peer that closes without answering gives 0 bytes and an empty text, which
    // still counts as success.
    if (recv(socket.fd(), reply, sizeof reply - 1, 0) < 0) {
        std::printf("ERROR - Data receive failed (%d)\n", errno);
        return -1;
    }
    std::printf("Received from %s : %s\n", Dotted(address).c_str(), reply);
    return 0;
}

// Sends lookups to one host as fast as it answers and returns only on failure. Unlike SysLookup it
// insists on a host that resolves and has no broadcast to fall back on.
int SysLookupCont(const std::string& host, const Ports& ports) {
    std::printf("Starting up Lookup client (port: %d)...\n", ports.lookup);
    const Socket socket(SOCK_DGRAM);
    if (!socket.ok()) {
        std::printf("ERROR - Creating socket failed (%d)\n", errno);
        return -1;
    }
    if (host.empty()) {
        std::printf("ERROR - hostname missing !");
        return -1;
    }
    const std::optional<in_addr> address = Resolve(host);
    if (!address) {
        std::printf("ERROR - Can not resolve hostname");
        return -1;
    }
    // Port 0 lets the kernel choose a free local port for the replies.
    sockaddr_in any = Endpoint(in_addr{htonl(INADDR_ANY)}, 0);
    if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        std::printf("ERROR - Binding socket failed (%d)\n", errno);
        return -1;
    }
    const sockaddr_in endpoint = Endpoint(*address, ports.lookup);
    for (long count = 0;; ++count) {
        std::this_thread::yield();
        // Each round waits for one datagram before the next send, so sent and received are the
        // same number and nothing is outstanding. The line comes before the send and shows
        // completed rounds: 0, then 100, then 200.
        if (count % 100 == 0) {
            std::printf("Send %ld, Recv %ld, outstanding %d\n", count, count, 0);
            std::fflush(stdout);
        }
        if (sendto(socket.fd(), kLookup, sizeof kLookup, 0,
                   reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) < 0) {
            std::printf("ERROR - Sending broadcast failed (%d)\n", errno);
            return -1;
        }
        char reply[1024];
        // The content is not looked at; an arrival just releases the next round. There is no
        // timeout, so the loop stands still until something comes. A receive error returns 0, a
        // send error -1.
        if (recv(socket.fd(), reply, sizeof reply, 0) < 0) {
            std::printf("ERROR - Receive data failed (%d)\n", errno);
            return 0;
        }
    }
}

// Uses a connection of its own and closes it without reading an answer. For "testing" and 4321 the
// request is "XV SYSTEM INFORMATION: 1 SETSCS testing 4321" with its NUL.
int SendSetSCSServer(in_addr address, const char* name, int port, const Ports& ports) {
    const Socket socket(SOCK_STREAM);
    if (!socket.ok()) {
        std::printf("ERROR - Creating socket failed (%d)", errno);
        return -1;
    }
    if (!Connect(socket, address, ports.information)) {
        std::printf("ERROR - Connecting socket failed (%d)", errno);
        return -1;
    }
    if (!SendWithNul(socket, std::string("XV SYSTEM INFORMATION: 1 SETSCS ") + name + " " +
                                 std::to_string(port))) {
        std::printf("ERROR - Send request failed (%d)", errno);
        return -1;
    }
    return 0;
}

// Fetches the report over and over, with a new connection each round because the peer's close ends
// a reply. The name is resolved once, before the loop. A failed fetch ends it.
int SysInformationCont(const std::string& host, const Ports& ports) {
    std::printf("Starting up Information client (port: %d) ...\n", ports.information);
    const in_addr address = OrLocal(host);
    // Starting values that the first reply replaces: after 5000 bytes, smallest and largest are
    // both 5000.
    long smallest = LONG_MAX;
    long largest = 0;
    for (int request = 1;; ++request) {
        const Socket socket(SOCK_STREAM);
        if (!ConnectAndSend(socket, address, ports.information, kReport)) {
            return -1;
        }
        std::printf("Waiting for reply...");
        std::string reply;
        int pieces = 0;
        if (!ReceiveAll(socket, reply, &pieces)) {
            std::printf("ERROR - Data receive failed (%d)\n", errno);
            return -1;
        }
        const long total = static_cast<long>(reply.size());
        const long previousSmallest = smallest;
        const long previousLargest = largest;
        smallest = std::min(smallest, total);
        largest = std::max(largest, total);
        // Compared with the limits before this reply. Sizes 5000 and 5000 give the short line; a
        // following 5200 exceeds the old minimum and prints Min 5000, Max 5200. Once two sizes
        // have differed, every later reply gets the long form.
        if (total > previousSmallest || total < previousLargest) {
            std::printf("Req %d: Received %d blocks, total %ld (Min %ld, Max %ld)\n", request,
                        pieces, total, smallest, largest);
        } else {
            std::printf("Req %d: Received %d blocks, total %ld\n", request, pieces, total);
        }
        std::fflush(stdout);
        // The result is ignored: a failure prints its message and the next round still starts.
        SendSetSCSServer(address, "testing", 4321, ports);
    }
}

// Hands the code back so that main can print the help and return in one statement.
int Usage(int code) {
    std::printf("%s", kUsage);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage(-1);
    }
    const std::string command = argv[1];
    // A missing argument becomes an empty string, so -i and -Ci without a host reach OrLocal and
    // use the loopback address.
    const auto argument = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    Ports ports;
    if (command == "-l") {
        const int wait = argc > 2 ? std::atoi(argv[2]) : 5;
        if (argc > 3) {
            ports.lookup = std::atoi(argv[3]);
        }
        return SysLookup(wait, "", ports);
    }
    if (command == "-p") {
        // Without a host this is the same as a plain -l: a broadcast with a wait of 5 seconds.
        if (argc < 3) {
            return SysLookup(5, "", ports);
        }
        const std::string host = SplitHost(argv[2], ports.lookup);
        return SysLookup(argc > 3 ? std::atoi(argv[3]) : 5, host, ports);
    }
    if (command == "-i") {
        // ports is passed by reference, so the port that SplitHost stores while the arguments are
        // evaluated is the one the function sees. Passing Ports by value would make that depend on
        // evaluation order.
        return SysInformation(SplitHost(argument(2), ports.information), ports);
    }
    if (command == "-n") {
        if (argc < 6) {
            return Usage(-1);
        }
        const std::string host = SplitHost(argv[2], ports.information);
        return Notification(host, argv[3], argv[4], argv[5], ports);
    }
    if (command == "-S") {
        if (argc < 3) {
            return Usage(-1);
        }
        return SCSStatus(SplitHost(argv[2], ports.configuration), ports);
    }
    // This command and -Ci start the load loops; kUsage does not list them.
    if (command == "-Cp") {
        if (argc < 3) {
            std::printf("Usage: xvsisclt -P <name/ip[:<port>]> <numlookup>\n");
            return -1;
        }
        return SysLookupCont(SplitHost(argv[2], ports.lookup), ports);
    }
    if (command == "-Ci") {
        // The loop returns only after a failure, so the exit code is fixed at -1.
        SysInformationCont(SplitHost(argument(2), ports.information), ports);
        return -1;
    }
    // An unknown command prints the help and returns 0, whereas missing arguments return -1.
    return Usage(0);
}
