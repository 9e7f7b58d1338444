#pragma once
// A port on a loopback address that answers no connection attempt, as a server host that hangs
// or has gone from the network: its listen queue is kept full, so the kernel drops every further
// SYN and a client's connect waits until its own deadline or the kernel's SYN retries run out.
// ShortenConnectTimeOut makes those retries few, so such a connect fails with ETIMEDOUT within
// about three seconds; it changes a setting of the whole network namespace, so only call it in a
// private one.

#include <string>

namespace CorvaneTest {

class UnansweredPort {
  public:
    // Throws std::system_error when the address cannot be bound (loopback addresses only).
    UnansweredPort(std::string const& address, unsigned short port);
    ~UnansweredPort();
    UnansweredPort(UnansweredPort const&) = delete;
    UnansweredPort& operator=(UnansweredPort const&) = delete;

    // Sets the namespace's tcp_syn_retries to 1; false when it cannot be written.
    static bool ShortenConnectTimeOut();

  private:
    int listener_ = -1;
    int filler_ = -1;
};

}  // namespace CorvaneTest
