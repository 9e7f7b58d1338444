// A file descriptor closed on every way out of the scope that opened it.
#ifndef QZ_DESCRIPTOR_H
#define QZ_DESCRIPTOR_H

#include <unistd.h>

namespace qz_platform {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace qz_platform

#endif
