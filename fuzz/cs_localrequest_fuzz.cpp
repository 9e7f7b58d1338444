// The bytes a program sends to the agent's local HTTP interface, read as the server reads them:
// requests one after another on the connection, each read as the server reads it (its header
// block and body limits), until one fails or asks to close; then, for each, what the interface
// reads before any engine work: the admission checks, the operation's path, the query and the
// values the handler decodes. The rest of the handler is engine work and stays out of the target,
// so nothing here syncs, opens a socket or reads a file.
#include <boost/beast/core/flat_buffer.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "cs_requestreading.h"
#include "qz_fuzz_stream.h"

using namespace CorvaneSyncer;

namespace {

constexpr unsigned short kPort = 28560;

std::optional<std::string> Find(LocalRequest::Query const& query, char const* key) {
    auto const it = query.find(key);
    return it == query.end() ? std::nullopt : std::optional(it->second);
}

void Read(LocalRequest::Request const& request) {
    LocalRequest::IsAdmitted(request, kPort);
    std::string const target(request.target());
    std::string const path(LocalRequest::OperationPath(target));
    if (path.size() > target.size()) {
        std::abort();
    }
    std::string const session(request["Corvane-Session"]);
    LocalRequest::Query const query = LocalRequest::ParseQueryParameters(target);
    for (auto const& [key, value] : query) {
        if (key.find('&') != std::string::npos || value.find('=') != std::string::npos ||
            LocalRequest::Decoded(value).size() > value.size()) {
            std::abort();
        }
    }
    try {
        LocalRequest::ParseSize(Find(query, "size"));
    } catch (std::invalid_argument const&) {
    }
    try {
        LocalRequest::ParseModified(Find(query, "mod"));
    } catch (std::exception const&) {
        // The handler's caller answers 500 to any of the time parser's exceptions.
    }
}

// The fuzzer's own HOME and XDG folders: nothing reached from here may touch the user's.
void PrivateHome() {
    static char folder[] = "/tmp/cs_localrequest_fuzz.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::abort();
    }
    for (char const* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        ::setenv(name, folder, 1);
    }
    std::atexit([] { ::rmdir(folder); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    QZ_FuzzStream stream(data, size);
    boost::beast::flat_buffer buffer;
    for (;;) {
        LocalRequest::Parser parser;
        boost::system::error_code ec;
        LocalRequest::ReadRequest(stream, buffer, parser, ec);
        if (ec) {
            return 0;  // the server closes the connection
        }
        LocalRequest::Request const request = parser.release();
        Read(request);
        if (!request.keep_alive()) {
            return 0;
        }
    }
}
