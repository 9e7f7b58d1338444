// The bytes of one connection as a synchronous stream for Beast's readers, so an HTTP target
// reads its input with the very algorithm (http::read over a flat_buffer) its program runs on
// the socket. The first byte of the input sets how much one read may return (1 to 255 bytes,
// or everything at once for 0), since the peer's bytes arrive in pieces of any size.
#ifndef QZ_FUZZ_STREAM_H
#define QZ_FUZZ_STREAM_H

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

class QZ_FuzzStream {
  public:
    QZ_FuzzStream(std::uint8_t const* data, std::size_t size)
        : data_(size == 0 ? data : data + 1),
          size_(size == 0 ? 0 : size - 1),
          piece_(size == 0 || data[0] == 0 ? size : data[0]) {}

    template <class MutableBufferSequence>
    std::size_t read_some(MutableBufferSequence const& buffers, boost::system::error_code& ec) {
        ec = {};
        if (at_ == size_) {
            ec = boost::asio::error::eof;
            return 0;
        }
        std::size_t const n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(data_ + at_, std::min(piece_, size_ - at_)));
        at_ += n;
        return n;
    }

    template <class MutableBufferSequence>
    std::size_t read_some(MutableBufferSequence const& buffers) {
        boost::system::error_code ec;
        std::size_t const n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

  private:
    std::uint8_t const* data_;
    std::size_t size_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

#endif
