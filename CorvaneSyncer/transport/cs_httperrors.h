#pragma once
// The transport's error types and the progress record of one transfer.

#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

class QZ_TObject;

namespace CorvaneSyncer {

// The server's name could not be resolved or no connection could be made ("on_resolve",
// "on_connect"). Never retried.
class HttpsConnectException : public boost::system::system_error {
  public:
    using boost::system::system_error::system_error;
    ~HttpsConnectException() override;
};

// An answer outside 200 to 299, raised by the sync engine with the answer body (or the URL when
// the body is of no use) as its text.
class HttpException : public std::runtime_error {
  public:
    HttpException(int status, std::string const& text) : std::runtime_error(text), status(status) {}
    ~HttpException() override;

    int status;
};

struct SyncProgress {
    std::string path;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;  // 0 when unknown
    std::chrono::steady_clock::time_point startTime{};
    std::int64_t elapsedMs = 0;
    bool failed = false;
    int kind = 0;                   // 1 upload, 2 download, 0 plain request
    QZ_TObject* details = nullptr;  // not owned
};

}  // namespace CorvaneSyncer
