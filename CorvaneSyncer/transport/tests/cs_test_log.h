// Collects what the code under test logs (std::clog) while it lives.
#pragma once

#include "logging/Logging.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace cs_test {

class LogCapture {
  public:
    LogCapture() : previous_(std::clog.rdbuf(out_.rdbuf())) {}
    ~LogCapture() {
        std::clog.rdbuf(previous_);
        Logging::ResetAllLevels();
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<std::string> Lines() const {
        Logging::Guard guard;
        std::vector<std::string> lines;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

  private:
    std::ostringstream out_;
    std::streambuf* previous_;
};

// A base of its own for a fixture, so that it comes before the fixture's other bases and goes
// after them: it sees the last lines of their pools too.
struct CapturedLog {
    LogCapture log_;
};

}  // namespace cs_test
