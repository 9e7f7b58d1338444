// The bytes the launcher's client reads back from the agent's local interface: one reply, read
// with the client's parser and limits as it reads it on the socket, then its body the way
// CVSyncer takes it: the error of a status outside 2xx (which must keep the status), the "1"
// of a yes/no answer, a JSON cache map, a URL. Everything wrong must come out as the library's
// or the JSON reader's exceptions.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CVSyncLib/HttpClient.h"
#include "CVSyncLib/Private/CVSyncerImpl.h"
#include "aa_authenticationutils.h"
#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qz_turl.h"
#include "qzm_init.h"
#include "qz_fuzz_stream.h"

namespace http = boost::beast::http;
using CVSyncLib::HttpClient;

namespace {

constexpr std::uint64_t kBodyLimit = 8388608;

void ReadBody(HttpClient::Response response) {
    std::string body;
    try {
        body = CVSyncerImpl::SuccessBody(std::move(response));
    } catch (QZ_EIllegalUTF8Character const&) {
        std::abort();  // the status and the agent's text lost to the text's bytes
    } catch (QZ_EException const&) {
        return;
    }
    if (body == "1") {
        return;
    }
    try {
        QZ_TAny const value = jasonToAny(nlohmann::json::parse(body));
        QZ_DynamicCastTo<QZ_TDict>(value);
    } catch (nlohmann::json::exception const&) {
    } catch (QZ_EException const&) {
    }
    try {
        QZ_TURL::FromString(QZ_TString(body.c_str(), static_cast<unsigned int>(body.size())));
    } catch (QZ_EException const&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!__QZ_INITIALIZATION_FUNCTION_QZMWare__()) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    QZ_FuzzStream stream(data, size);
    boost::beast::flat_buffer buffer;
    HttpClient::ReplyParser parser;
    HttpClient::LimitReply(parser);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) {
        return 0;  // the caller gets the read's error
    }
    HttpClient::Response response = parser.release();
    if (response.body().size() > kBodyLimit) {
        std::abort();
    }
    ReadBody(std::move(response));
    return 0;
}
