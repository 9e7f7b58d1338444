#pragma once
// Requests of a chosen header block size, for the tests of its limit.

#include <cstddef>
#include <string>

namespace cs_test {

// `head` (the request line and its fields, each line ending in CRLF) filled up to a header block
// of `size` bytes with fields of `field` bytes each (at least 7; the last one takes the rest),
// ended by the blank line, or without it when `ended` is false.
inline std::string HeaderBlockOf(std::string const& head, std::size_t size, std::size_t field,
                                 bool ended = true) {
    std::string request = head;
    std::size_t left = size - head.size() - 2;
    while (left > 0) {
        std::size_t const n = left >= 2 * field ? field : left;
        request += "X-F: " + std::string(n - 7, 'a') + "\r\n";
        left -= n;
    }
    return ended ? request + "\r\n" : request;
}

}  // namespace cs_test
