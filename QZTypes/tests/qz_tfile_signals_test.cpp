// Files over pipes while a stream of signals interrupts the thread that reads or writes: the
// programs that use this class reap child processes with a handler that does not restart
// interrupted calls, so a blocked read or write fails with EINTR at any time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "qz_exceptions.h"
#include "qz_tempdir_test_support.h"
#include "qz_tfile.h"

namespace {

std::atomic<int> gSignals{0};

void CountSignal(int) {
    gSignals.fetch_add(1, std::memory_order_relaxed);
}

// SIGUSR1 handled without SA_RESTART while it lives, sent to one thread every few microseconds.
class SignalStorm {
  public:
    explicit SignalStorm(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &mPrevious);
        gSignals = 0;
        mThread = std::thread([this, target] {
            while (!mStop.load()) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        // The storm has reached the target before the test goes on, however busy the machine.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gSignals.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    SignalStorm(SignalStorm const&) = delete;
    SignalStorm& operator=(SignalStorm const&) = delete;
    ~SignalStorm() {
        mStop = true;
        mThread.join();
        sigaction(SIGUSR1, &mPrevious, nullptr);
    }

  private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
    struct sigaction mPrevious {};
};

std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return text;
}

// Pipe ends that are closed on every way out of a test, so the other thread never blocks for
// good.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (fds[0] >= 0) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    void CloseWrite() {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
};

constexpr std::size_t kTotal = 1 << 20;

TEST(FileSignals, InterruptedReadsLoseAndRepeatNothing) {
    std::string const sent = Pattern(kTotal);
    Pipe pipe;
    int writerError = 0;
    // The writer trickles small pieces, so the reader waits in read(2) most of the time.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < sent.size()) {
            std::size_t const piece = std::min<std::size_t>(3000, sent.size() - done);
            ssize_t const n = ::write(pipe.fds[1], sent.data() + done, piece);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                writerError = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
        pipe.CloseWrite();
    });
    std::string received;
    {
        SignalStorm const storm(pthread_self());
        std::FILE* stream = ::fdopen(pipe.fds[0], "rb");
        ASSERT_NE(stream, nullptr);
        pipe.fds[0] = -1;
        QZ_TFile file(stream, QZ_FILE_READ);
        unsigned char buffer[4096];
        try {
            for (unsigned round = 0;; ++round) {
                switch (round % 3) {
                    case 0:
                        received += static_cast<char>(file.Read());
                        break;
                    case 1:
                        // An exact read that meets the end throws away what it got: only
                        // where the rest is long enough.
                        if (sent.size() - received.size() >= 1000) {
                            file.Read(buffer, 1000);
                            received.append(reinterpret_cast<char*>(buffer), 1000);
                        }
                        break;
                    default: {
                        std::uint32_t const n = file.Read(buffer, 1, sizeof buffer);
                        received.append(reinterpret_cast<char*>(buffer), n);
                    }
                }
            }
        } catch (QZ_EStreamEndReached const&) {
        } catch (QZ_EException const& e) {
            ADD_FAILURE() << e.QZ_Message().c_str();
        }
        file.Close();
    }
    writer.join();
    EXPECT_EQ(writerError, 0) << std::strerror(writerError);
    EXPECT_GT(gSignals.load(), 0);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// A read that may stop short (min 0) still waits for data: a signal is no data.
TEST(FileSignals, AnInterruptedReadOfAFifoWaitsForTheData) {
    qztest::TempDir dir;
    std::string const fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);
    gSignals = 0;

    pthread_t const reader = pthread_self();
    std::atomic<bool> opened{false};
    // Opens the writing end (which waits for the reader), interrupts the reader a few times
    // while it waits, then sends the data.
    std::thread writer([&] {
        int const fd = ::open(fifo.c_str(), O_WRONLY);
        opened = true;
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pthread_kill(reader, SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(::write(fd, "data", 4), 4);
        ::close(fd);
    });
    std::string received;
    {
        // Open until the writer is done, so that its write never meets a closed FIFO.
        QZ_TFile file(QZ_TString(fifo.c_str()), QZ_FILE_READ);
        try {
            char buffer[16];
            std::uint32_t const n = file.Read(buffer, 0, sizeof buffer);
            received.assign(buffer, n);
        } catch (QZ_EException const& e) {
            ADD_FAILURE() << e.QZ_Message().c_str();
        }
        writer.join();
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(opened.load());
    EXPECT_GT(gSignals.load(), 0);
    EXPECT_EQ(received, "data");
}

TEST(FileSignals, InterruptedWritesLoseAndRepeatNothing) {
    std::string const sent = Pattern(kTotal);
    Pipe pipe;
    std::string received;
    // The reader drains slowly, so the pipe is full and the writer waits in write(2).
    std::thread reader([&] {
        char buffer[2000];
        for (;;) {
            ssize_t const n = ::read(pipe.fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
    });
    {
        SignalStorm const storm(pthread_self());
        std::FILE* stream = ::fdopen(pipe.fds[1], "wb");
        ASSERT_NE(stream, nullptr);
        pipe.fds[1] = -1;
        QZ_TFile file(stream, QZ_FILE_WRITE);
        auto const* bytes = reinterpret_cast<unsigned char const*>(sent.data());
        std::size_t done = 0;
        // Odd block sizes leave bytes in stdio's buffer that a later call must write out.
        try {
            for (unsigned round = 0; done < sent.size(); ++round) {
                std::size_t const left = sent.size() - done;
                if (round % 4 == 0) {
                    file.Write(bytes[done]);
                    ++done;
                } else {
                    std::size_t const piece =
                        std::min<std::size_t>(round % 4 == 1 ? 777 : 9001, left);
                    file.Write(bytes + done, static_cast<std::uint32_t>(piece));
                    done += piece;
                }
            }
            EXPECT_TRUE(file.Flush());
        } catch (QZ_EException const& e) {
            ADD_FAILURE() << e.QZ_Message().c_str();
        }
        EXPECT_TRUE(file.Close());
    }
    reader.join();
    EXPECT_GT(gSignals.load(), 0);
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

}  // namespace
