// A scripted stand-in for the sync agent's local interface, for the client's tests and benchmark:
// it listens on 127.0.0.1, records every request head byte for byte, and answers each request
// with the next step of its script (a canned answer by default). Each connection has a thread of
// its own, so a kept connection of one client never holds up another.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace csl_test {

// The whole answer text: status line, Content-Length, the extra header lines, the body.
inline std::string Answer(unsigned status, std::string const& body,
                          std::string const& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
           body;
}

struct Step {
    enum class Kind {
        Answer,          // write `answer`, keep the connection
        AnswerAndClose,  // write `answer`, then close as an agent closes an idle connection
        Hang,            // never answer; wait until the client goes
        Drop,            // close without an answer
    };
    Kind kind = Kind::Answer;
    std::string answer = csl_test::Answer(200, "");
    std::chrono::milliseconds delay{0};  // before the answer
};

class ScriptedPeer {
  public:
    // Port 0 takes a free one.
    explicit ScriptedPeer(std::uint16_t port = 0)
        : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
        port_ = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }
    ~ScriptedPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (auto const& connection : connections_) {
                if (connection->open) {
                    ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
                }
            }
        }
        changed_.notify_all();
        acceptThread_.join();
        for (auto& connection : connections_) {
            connection->thread.join();
        }
    }
    ScriptedPeer(ScriptedPeer const&) = delete;
    ScriptedPeer& operator=(ScriptedPeer const&) = delete;

    std::uint16_t Port() const { return port_; }

    void Then(Step step) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(step));
    }
    void Then(Step::Kind kind, std::string answer = Answer(200, ""),
              std::chrono::milliseconds delay = {}) {
        Then(Step{kind, std::move(answer), delay});
    }
    // Every request head received so far, in order.
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t Accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    // Connections whose client has gone (or that the script closed).
    std::size_t Closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool WaitFor(std::size_t requests, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= requests; });
    }
    bool WaitForClosed(std::size_t closed, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closed_ >= closed; });
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        script_.clear();
        requests_.clear();
    }

  private:
    struct Connection {
        explicit Connection(boost::asio::io_context& ioc) : socket(ioc) {}
        boost::asio::ip::tcp::socket socket;
        bool open = true;
        std::thread thread;
    };

    void AcceptLoop() {
        for (;;) {
            auto connection = std::make_unique<Connection>(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(connection->socket, ec);
            std::lock_guard lock(mutex_);
            if (ec || stopping_) {
                return;
            }
            ++accepted_;
            Connection* const raw = connection.get();
            connections_.push_back(std::move(connection));
            raw->thread = std::thread([this, raw] { Serve(*raw); });
        }
    }

    void Serve(Connection& connection) {
        std::string data;
        for (;;) {
            boost::system::error_code ec;
            std::size_t const head = boost::asio::read_until(
                connection.socket, boost::asio::dynamic_buffer(data), "\r\n\r\n", ec);
            if (ec) {
                break;
            }
            Step step;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(data.substr(0, head));
                if (!script_.empty()) {
                    step = std::move(script_.front());
                    script_.pop_front();
                }
            }
            changed_.notify_all();
            data.erase(0, head);
            if (step.kind == Step::Kind::Hang) {
                char byte;
                boost::asio::read(connection.socket, boost::asio::buffer(&byte, 1), ec);
                break;
            }
            if (step.kind == Step::Kind::Drop) {
                break;
            }
            std::this_thread::sleep_for(step.delay);
            boost::asio::write(connection.socket, boost::asio::buffer(step.answer), ec);
            if (ec || step.kind == Step::Kind::AnswerAndClose ||
                step.answer.find("Connection: close\r\n") != std::string::npos) {
                break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            connection.open = false;
            boost::system::error_code ignored;
            connection.socket.close(ignored);
            ++closed_;
        }
        changed_.notify_all();
    }

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Step> script_;
    std::vector<std::string> requests_;
    std::size_t accepted_ = 0;
    std::size_t closed_ = 0;
    bool stopping_ = false;
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptThread_;
};

}  // namespace csl_test
