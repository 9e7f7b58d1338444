/*
 * Filters, formats and writes the server's debug text. Messages given with a level are dropped
 * unless OnDebugLevel accepts it; the rest go to mOwner, as do those given without one.
 * QZM_TServer::DBG_Type puts the name, thread and time in front of a text through FormatDebugLine
 * and writes the line to standard output. DescribeRequest only builds a string, whose detail
 * depends on the current level.
 */
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "qz_tcxxstream.h"
#include "qz_thumanreadablestream.h"
#include "qz_titerator.h"
#include "qz_ttime.h"
#include "qzm_tserverimpl.h"

namespace {

// Arguments are shown only at this level: below it a request shows its method and key names.
constexpr std::int32_t kFullRequestLevel = 10;

}  // namespace

void QZM_TServerImpl::SetDebugLevel(std::int32_t level) {
    // The exchange stores the level and fetches the old one in a single step, so threads setting
    // the same level at once report the change once.
    if (mDebugLevel.exchange(level) != level) {
        DBG_Type("Changed debug level to " + std::to_string(level));
    }
}

void QZM_TServerImpl::DBG_Type(QZ_TString const& text) const {
    mOwner.DBG_Type(text);
}

void QZM_TServerImpl::DBG_Type(std::string const& text) const {
    mOwner.DBG_Type(text);
}

void QZM_TServerImpl::DBG_Type(std::int32_t level, QZ_TString const& text) const {
    if (OnDebugLevel(level)) {
        DBG_Type(text);
    }
}

void QZM_TServerImpl::DBG_Type(std::int32_t level, std::string const& text) const {
    if (OnDebugLevel(level)) {
        DBG_Type(text);
    }
}

void QZM_TServerImpl::DBG_TypeObj(std::int32_t level, QZ_TString const& text,
                                  QZ_IHumanReadable const& object) const {
    if (!OnDebugLevel(level)) {
        return;
    }
    DBG_Type(text);
    std::ostringstream out;
    try {
        QZ_TCxxStream stream(out);
        QZ_THumanReadableStream writer(stream);
        writer << object;
        writer.Flush();
    } catch (...) {
        // Replaces whatever was printed before the failure, so an object that cannot be printed
        // never makes the caller fail.
        out.str("!#*@$");
    }
    std::cout << out.str() << '\n' << std::flush;
}

std::string QZM_TServerImpl::DescribeRequest(QZ_TDict const& request) const {
    std::ostringstream out;
    if (OnDebugLevel(kFullRequestLevel)) {
        request.PrintOn(out);
        return out.str();
    }
    QZ_TAny const* method = request.ValueOfKey("M");
    out << "{M=";
    if (method != nullptr) {
        method->PrintOn(out);
    }
    out << " keys:";
    // Values are left out here. "M" is itself a key, so it shows up again in this list; keys that
    // are not strings are skipped.
    for (QZ_TConstIterator it(request); !it.IsDone(); it.Next()) {
        if (auto const* key = QZ_CastTo<QZ_TString>(&it.Key())) {
            out << ' ' << key->c_str();
        }
    }
    out << '}';
    return out.str();
}

std::string QZM_TServerImpl::FormatDebugLine(QZ_TString const& name, unsigned short instance,
                                             std::thread::id thread,
                                             std::chrono::system_clock::time_point now,
                                             char const* text) {
    std::ostringstream line;
    line << name.c_str();
    // Instances 0 and 1 show the bare name; instance 2 adds "#2".
    if (instance >= 2) {
        line << '#' << instance;
    }
    line << '[' << thread << "] ";
    std::time_t const seconds = std::chrono::system_clock::to_time_t(now);
    // What is left after the whole seconds: 12.007 s gives 7, printed as ".007".
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now - std::chrono::system_clock::from_time_t(seconds))
                            .count();
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(millis % 1000));
    line << QZ_TTime(seconds).Format(QZ_TString("%d %b %H:%M:%S")).c_str() << fraction << " - ";
    if (text != nullptr) {
        line << text;
    }
    return line.str();
}

void QZM_TServer::DBG_Type(char const* text) const {
    std::string const line = QZM_TServerImpl::FormatDebugLine(
        Name(), Instance(), std::this_thread::get_id(), std::chrono::system_clock::now(), text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("\n", stdout);
    // Flushed per line, since std::abort, used for "FORCEQUIT", may discard buffered output.
    std::fflush(stdout);
}
