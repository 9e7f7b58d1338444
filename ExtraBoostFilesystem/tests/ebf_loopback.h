// A TCP listener on 127.0.0.1 for the reachability tests: it accepts on a thread of its own and
// records what each connection sent, or, made full, never completes another connection.
#ifndef EXTRABOOSTFILESYSTEM_TESTS_EBF_LOOPBACK_H
#define EXTRABOOSTFILESYSTEM_TESTS_EBF_LOOPBACK_H

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ebf_test {

inline int LoopbackSocket(int backlog, unsigned short& port) {
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        throw std::runtime_error("cannot open a loopback socket");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port of 127.0.0.1 on which nothing listens: bound, never listening, so connects are refused.
class RefusingPort {
  public:
    RefusingPort() : fd_(LoopbackSocket(-1, port_)) {}
    ~RefusingPort() { close(fd_); }
    std::string Port() const { return std::to_string(port_); }

  private:
    unsigned short port_ = 0;
    int fd_;
};

class LoopbackListener {
  public:
    // `accepting` false: the listener never accepts, and its queue is filled at once, so that no
    // further connection completes.
    explicit LoopbackListener(bool accepting = true) : fd_(LoopbackSocket(0, port_)) {
        if (!accepting) {
            Fill();
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackListener() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : fillers_) {
            close(fd);
        }
        close(fd_);
    }

    std::string Port() const { return std::to_string(port_); }
    // The connections accepted so far, once at least `atLeast` are (for at most 2 s) and the
    // listener has had time to take any further one that the kernel already completed.
    int Accepted(int atLeast = 0) const {
        for (int i = 0; i < 100 && accepted_.load() < atLeast; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        return accepted_.load();
    }
    std::vector<std::string> Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    void Serve() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            int const connection = accept(fd_, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            ++accepted_;
            std::string text;
            char buffer[64];
            pollfd data{connection, POLLIN, 0};
            // Until the peer closes, for at most a second.
            while (poll(&data, 1, 1000) > 0) {
                ssize_t const n = read(connection, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                text.append(buffer, static_cast<std::size_t>(n));
            }
            close(connection);
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(text);
        }
    }

    // Connects until a connect does not complete at once: the accept queue is then full.
    void Fill() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        for (int i = 0; i < 16; ++i) {
            int const fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                continue;
            }
            pollfd done{fd, POLLOUT, 0};
            if (poll(&done, 1, 200) <= 0) {
                return;  // this one hangs: the queue is full
            }
        }
        throw std::runtime_error("the listener's queue did not fill");
    }

    unsigned short port_ = 0;
    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<int> fillers_;
};

}  // namespace ebf_test

#endif
