// Reads back the header that DefaultFormatter writes, for the log tests.
#ifndef LOGGING_TESTS_LOGGING_TEST_SUPPORT_H
#define LOGGING_TESTS_LOGGING_TEST_SUPPORT_H

#include <cctype>
#include <string>

namespace logging_test {

struct DefaultHeader {
    std::string timeStamp;  // "YYYY-MM-DD HH:MM:SS"
    std::string thread;     // decimal
    std::string clock;      // "S.mmm"
    std::string text;       // what follows the header
};

// True when `line` is exactly "YYYY-MM-DD HH:MM:SS in thread N at S.mmms: " and a text.
inline bool ParseDefaultHeader(const std::string& line, DefaultHeader& header) {
    auto matches = [&line](std::size_t at, const char* shape) {
        for (std::size_t i = 0; shape[i] != '\0'; ++i) {
            if (at + i >= line.size()) {
                return false;
            }
            char const c = line[at + i];
            if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) {
                return false;
            }
        }
        return true;
    };
    auto digits = [&line](std::size_t at) {
        std::size_t end = at;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
            ++end;
        }
        return end - at;
    };
    if (!matches(0, "9999-99-99 99:99:99 in thread ")) {
        return false;
    }
    std::size_t at = 30;
    std::size_t const threadDigits = digits(at);
    if (threadDigits == 0 || !matches(at + threadDigits, " at ")) {
        return false;
    }
    header.timeStamp = line.substr(0, 19);
    header.thread = line.substr(at, threadDigits);
    at += threadDigits + 4;
    std::size_t const seconds = digits(at);
    if (seconds == 0 || !matches(at + seconds, ".999s: ")) {
        return false;
    }
    header.clock = line.substr(at, seconds + 4);
    header.text = line.substr(at + seconds + 7);
    return true;
}

}  // namespace logging_test

#endif
