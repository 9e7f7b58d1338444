/*
 * Answers file requests from an in-memory map of decoded paths and lets a test watch or disturb
 * the traffic. Every route leads to serve, which reads the body, records the request, picks a
 * fault, checks agent and session, and passes the decoded path to operate. One mutex guards tree,
 * sessions, faults and records. The private helpers takeFault, makeParents, children, listing, get
 * and rename expect it to be held already, and it is released before a delay or a write to the
 * client.
 */
#include "cvt_fileservice.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>
#include <utility>

namespace CorvaneTest {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr char const* kRoots[] = {"containers", "resources"};

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent escapes become bytes; with form rules "+" becomes a space too. A broken escape is kept.
std::string decode(std::string_view text, bool form = false) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" has i + 2 = 2 < 3 and becomes "A" (4 * 16 +
        // 1 = 65), while "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (form && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits before it decodes, so an encoded "&" or "=" stays part of its name or value.
// "from=20&meta" gives from = "20" and meta = "", so a bare name can be tested with count(); of a
// repeated name the last value stays.
std::map<std::string, std::string> parseQuery(std::string const& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        auto const pair = query.substr(start, end - start);
        auto const eq = pair.find('=');
        out[decode(pair.substr(0, eq), true)] =
            eq == std::string::npos ? "" : decode(pair.substr(eq + 1), true);
        start = end + 1;
    }
    return out;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string parentOf(std::string const& path) {
    auto const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(std::string const& path) {
    return path.substr(path.rfind('/') + 1);
}

bool isRoot(std::string const& path) {
    return std::find(std::begin(kRoots), std::end(kRoots), path) != std::end(kRoots);
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string statusLine(unsigned status) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
}

}  // namespace

std::string FileService::Request::Header(std::string const& name) const {
    auto const it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

FileService::FileService(HttpsServer& server) : server_(server) {
    // The server accepts connections from its construction on, so the roots are in place before
    // the first route can lead here.
    for (auto const root : kRoots) {
        tree_[root] = Entry{true, {}, 0};
    }
    for (auto const method :
         {http::verb::get, http::verb::post, http::verb::put, http::verb::delete_}) {
        for (auto const prefix : {"/cv/containers/", "/cv/resources/"}) {
            server.RoutePrefix(method, prefix, [this](Exchange& ex) { serve(ex); });
        }
        // The prefixes end in a slash and do not match the bare "/cv/containers", which needs its
        // own route.
        server.Route(method, "/cv/containers", [this](Exchange& ex) { serve(ex); });
    }
}

FileService::~FileService() {
    // Needs the HttpsServer to be still alive, so the service must be destroyed first; the
    // server's own destructor then finds the work done.
    server_.Stop();
}

std::string FileService::IssueSession() {
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex_);
    auto id = "S" + std::to_string(nextSession_++) + "-" + std::to_string(random() % 1000000007);
    sessions_.insert(id);
    return id;
}

void FileService::ExpectUserAgent(std::string userAgent) {
    std::lock_guard lock(mutex_);
    userAgent_ = std::move(userAgent);
}

void FileService::makeParents(std::string const& path, std::int64_t modifiedMs) {
    // "containers/jobs@fs1/a/b.pdf" adds "containers/jobs@fs1/a", then "containers/jobs@fs1";
    // try_emplace leaves entries that exist, with their times, as they are.
    for (auto parent = parentOf(path); !parent.empty(); parent = parentOf(parent)) {
        tree_.try_emplace(parent, Entry{true, {}, modifiedMs});
    }
}

void FileService::PutFile(std::string const& path, std::string bytes, std::int64_t modifiedMs) {
    std::lock_guard lock(mutex_);
    makeParents(path, modifiedMs);
    tree_[path] = Entry{false, std::move(bytes), modifiedMs};
}

void FileService::PutFolder(std::string const& path, std::int64_t modifiedMs) {
    std::lock_guard lock(mutex_);
    makeParents(path, modifiedMs);
    tree_[path] = Entry{true, {}, modifiedMs};
}

std::optional<FileService::Entry> FileService::Find(std::string const& path) const {
    std::lock_guard lock(mutex_);
    auto const it = tree_.find(path);
    return it == tree_.end() ? std::nullopt : std::optional<Entry>(it->second);
}

std::vector<std::string> FileService::Paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto const& [path, entry] : tree_) {
        if (!isRoot(path))
            out.push_back(path);
    }
    return out;
}

void FileService::Inject(Fault fault) {
    std::lock_guard lock(mutex_);
    if (fault.kind == FaultKind::Rendezvous) {
        // Arrivals at an earlier rendezvous must not count towards the new one.
        arrived_ = 0;
    }
    faults_.push_back(std::move(fault));
}

void FileService::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<FileService::Request> FileService::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FileService::ClearRequests() {
    std::lock_guard lock(mutex_);
    // Keeps record numbers running on, so a request still being served can tell whether its record
    // has left the list.
    dropped_ += requests_.size();
    requests_.clear();
}

std::vector<FileService::Request> FileService::TakeRequests() {
    std::lock_guard lock(mutex_);
    dropped_ += requests_.size();
    return std::exchange(requests_, {});
}

// Faults are tried in the order they were injected and only the first match is used, so a broad
// fault put in first hides a narrower one behind it until it runs out.
std::optional<FileService::Fault> FileService::takeFault(std::string const& method,
                                                         std::string const& path,
                                                         std::string const& query) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((!it->method.empty() && it->method != method) || !path.starts_with(it->pathPrefix) ||
            (it->query && *it->query != query)) {
            continue;
        }
        // Copied first, because the erase would leave a reference dangling. With times = 2 the
        // second hit brings the count to 0 and removes the fault; zero or less never runs out.
        Fault fault = *it;
        if (it->times > 0 && --it->times == 0) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

std::vector<std::string> FileService::children(std::string const& folder) const {
    std::vector<std::string> out;
    auto const prefix = folder + "/";
    // Keys are sorted, so everything below the folder is one run starting at lower_bound. Below
    // "containers/jobs@fs1/" the name "a" has no further slash and is kept, while "a/b.pdf" is
    // skipped.
    for (auto it = tree_.lower_bound(prefix); it != tree_.end() && it->first.starts_with(prefix);
         ++it) {
        if (it->first.find('/', prefix.size()) == std::string::npos)
            out.push_back(it->first);
    }
    return out;
}

FileService::Answer FileService::listing(std::string const& path, std::size_t from,
                                         std::size_t size) const {
    auto const names = children(path);
    json hits = json::array();
    // One page of the children; "total" below still counts them all. With 7 children, from = 5 and
    // size = 5, the hits are entries 5 and 6.
    for (std::size_t i = from; i < names.size() && i < from + size; ++i) {
        auto const& entry = tree_.at(names[i]);
        hits.push_back({{"name", nameOf(names[i])},
                        {"type", entry.folder ? "D" : "F"},
                        {"size", entry.bytes.size()},
                        {"modified", entry.modifiedMs}});
        if (path == "containers") {
            auto const name = nameOf(names[i]);
            // "jobs@fs1" gives "fs1"; without an "@" npos + 1 wraps to 0 and the whole name is the
            // host.
            hits.back()["host"] = name.substr(name.find('@') + 1);
        }
    }
    return {200, json{{"total", names.size()}, {"hits", hits}}.dump()};
}

FileService::Answer FileService::get(std::string const& path, std::string const& query) const {
    auto const it = tree_.find(path);
    if (it == tree_.end()) {
        return {404, "no such entry", "text/plain"};
    }
    auto const q = parseQuery(query);
    auto const& entry = it->second;
    // Checked before the kind of entry, so "meta" describes a file or folder instead of sending
    // its bytes or listing it.
    if (q.count("meta")) {
        return {200, json{{"name", nameOf(path)},
                          {"type", entry.folder ? "D" : "F"},
                          {"size", entry.bytes.size()},
                          {"modified", entry.modifiedMs}}
                         .dump()};
    }
    if (!entry.folder) {
        return {200, entry.bytes, "application/octet-stream"};
    }
    std::size_t const from = q.count("from") ? std::stoul(q.at("from")) : 0;
    std::size_t const size = q.count("size") ? std::stoul(q.at("size")) : 500;
    return listing(path, from, size);
}

// Moves the entry and everything below it, keeping their modification times. Renaming to the
// current name finds the target taken and gets 409.
FileService::Answer FileService::rename(std::string const& path, std::string const& newName) {
    if (tree_.find(path) == tree_.end()) {
        return {404, "no such entry", "text/plain"};
    }
    if (newName.empty() || newName.find('/') != std::string::npos || newName == "." ||
        newName == "..") {
        return {400, "bad name", "text/plain"};
    }
    auto const target = parentOf(path) + "/" + newName;
    if (tree_.count(target)) {
        return {409, "exists", "text/plain"};
    }
    // The new keys are inserted after the walk, so it cannot meet them. Renaming "containers/s/a"
    // to "b" turns "containers/s/a/x" into "containers/s/b" + "/x"; the slash in the test keeps a
    // neighbour such as "containers/s/ab" out.
    std::vector<std::pair<std::string, Entry>> moved;
    for (auto it = tree_.begin(); it != tree_.end();) {
        if (it->first == path || it->first.starts_with(path + "/")) {
            moved.emplace_back(target + it->first.substr(path.size()), it->second);
            it = tree_.erase(it);
        } else {
            ++it;
        }
    }
    tree_.insert(moved.begin(), moved.end());
    return {200, "{}"};
}

FileService::Answer FileService::operate(std::string const& method, std::string const& path,
                                         std::string const& query, std::string const& contentType,
                                         std::string const& body) {
    std::lock_guard lock(mutex_);
    if (method == "GET") {
        return get(path, query);
    }
    if (isRoot(path) || (!path.starts_with("containers/") && !path.starts_with("resources/"))) {
        return {403, "not allowed on a root", "text/plain"};
    }
    auto const q = parseQuery(query);
    // The modification time in milliseconds for what the request writes, or the current time when
    // none is given. Rename and delete do not use it.
    std::int64_t const lmdf = q.count("lmdf") ? std::stoll(q.at("lmdf")) : nowMs();
    auto const it = tree_.find(path);
    if (method == "DELETE") {
        if (it == tree_.end())
            return {404, "no such entry", "text/plain"};
        std::erase_if(tree_, [&](auto const& item) {
            return item.first == path || item.first.starts_with(path + "/");
        });
        return {200, "{}"};
    }
    if (method == "PUT") {
        // PUT makes folders. On an existing folder it only sets the time, since what lies below
        // has entries of its own.
        if (it != tree_.end() && !it->second.folder)
            return {409, "a file", "text/plain"};
        makeParents(path, lmdf);
        tree_[path] = Entry{true, {}, lmdf};
        return {200, "{}"};
    }
    if (method != "POST") {
        return {405, "method", "text/plain"};
    }
    // For POST the content type picks the action: a form renames or sets the time, and anything
    // else is an upload whose body becomes the file.
    if (contentType.starts_with("application/x-www-form-urlencoded")) {
        if (body.starts_with("name=")) {
            return rename(path, decode(body.substr(5), true));
        }
        if (it == tree_.end())
            return {404, "no such entry", "text/plain"};
        it->second.modifiedMs = lmdf;
        return {200, "{}"};
    }
    if (it != tree_.end() && it->second.folder) {
        return {409, "a folder", "text/plain"};
    }
    makeParents(path, lmdf);
    tree_[path] = Entry{false, body, lmdf};
    return {200, json{{"size", body.size()}}.dump()};
}

void FileService::serve(Exchange& ex) {
    auto const& request = ex.Request();
    std::string const target(request.target());
    auto const q = target.find('?');
    std::string const rawPath = target.substr(0, q);
    std::string const query = q == std::string::npos ? "" : target.substr(q + 1);
    std::string const method(request.method_string());

    Request record{method, target, {}, 0, Clock::now(), {}};
    for (auto const& field : request) {
        record.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    }
    // Read in full before anything is decided, so even a refused or dropped request is recorded
    // with its length.
    std::string const body = ex.ReadBody();
    record.bodyLength = body.size();

    std::optional<Fault> fault;
    bool userAgentOk = false;
    bool sessionOk = false;
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        // The record's number over the service's whole life: with 5 dropped and 2 held, this one
        // is number 7.
        index = dropped_ + requests_.size();
        requests_.push_back(record);
        // A matching request uses up one hit of the fault even if it is refused below for its
        // agent or session.
        fault = takeFault(method, rawPath, query);
        userAgentOk = userAgent_.empty() || record.Header("user-agent") == userAgent_;
        sessionOk = sessions_.count(record.Header("corvane-session")) > 0;
    }
    // Stamped just before the answer goes out: a client may read the record the moment it has
    // the answer, and must find it complete. A record cleared or taken meanwhile is gone.
    auto const finished = [&] {
        std::lock_guard lock(mutex_);
        // Number 7 with dropped_ at 5 is in slot 2; with dropped_ at 8 the record has left the
        // list.
        if (index >= dropped_) {
            requests_[index - dropped_].end = Clock::now();
        }
    };

    if (fault && fault->kind == FaultKind::Delay) {
        // The mutex is free here, so other requests are served meanwhile. The reset makes the rest
        // treat this request as a plain one.
        std::this_thread::sleep_for(fault->delay);
        fault.reset();
    }
    if (fault && fault->kind == FaultKind::Rendezvous) {
        std::unique_lock lock(mutex_);
        ++arrived_;
        rendezvous_.notify_all();
        // The wait releases the mutex so the others can arrive. If too few come within the delay,
        // the request goes on anyway; once enough have come, later ones pass at once, because only
        // Inject resets arrived_.
        rendezvous_.wait_for(lock, fault->delay, [&] { return arrived_ >= fault->together; });
        fault.reset();
    }
    if (fault && fault->kind == FaultKind::Drop) {
        finished();
        ex.Cut();
        return;
    }
    Answer answer;
    // The agent is checked before the session, and both refusals come before a Status fault.
    if (!userAgentOk) {
        answer = {403, "UPGRADE_TO_LATEST_SYNCER", "text/plain"};
    } else if (!sessionOk) {
        answer = {401, "Unauthorized", "text/plain"};
    } else if (fault && fault->kind == FaultKind::Status) {
        answer = {fault->status, fault->body, "text/plain"};
    } else {
        // "/cv/containers" and "/cv/containers/" both name the containers' root.
        std::string path = decode(rawPath.substr(std::string("/cv/").size()));
        // Repeated slashes name one step, as on a real server.
        for (auto at = path.find("//"); at != std::string::npos; at = path.find("//")) {
            path.erase(at, 1);
        }
        while (path.ends_with('/'))
            path.pop_back();
        answer = operate(method, path, query, record.Header("content-type"), body);
    }
    // The operation has been carried out; only its answer is cut. For a body of 100 bytes and
    // cutAfter = 30 the head announces 100 and 30 follow, so the client can tell that the transfer
    // broke.
    if (fault && fault->kind == FaultKind::CutBody) {
        finished();
        ex.Write(statusLine(answer.status) + "Content-Type: " + answer.contentType +
                 "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" +
                 answer.body.substr(0, std::min(fault->cutAfter, answer.body.size())));
        ex.Cut();
        return;
    }
    if (fault && fault->kind == FaultKind::SlowBody) {
        finished();
        writeSlowly(ex, answer, fault->delay);
        return;
    }
    finished();
    // false keeps the connection open for the next request.
    ex.Respond(answer.status, answer.body, false, "Content-Type: " + answer.contentType + "\r\n");
}

// The head at once, then a tenth of the body after each tenth of the time: a transfer that is
// still running when the test acts. A stopping server cuts it.
void FileService::writeSlowly(Exchange& ex, Answer const& answer, std::chrono::milliseconds time) {
    constexpr std::size_t kParts = 10;
    ex.Write(statusLine(answer.status) + "Content-Type: " + answer.contentType +
             "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n");
    // Rounded up so that ten parts cover the body: 95 bytes give nine parts of 10 and a last one
    // of 5. With 3 bytes the first three parts carry one byte each and the rest are empty, but
    // still take their time.
    std::size_t const part = (answer.body.size() + kParts - 1) / kParts;
    for (std::size_t i = 0; i < kParts; ++i) {
        std::this_thread::sleep_for(time / kParts);
        // Checked after each sleep, so a stop waits here for about a tenth of the time at most.
        if (ex.Stopping()) {
            ex.Cut();
            return;
        }
        auto const from = std::min(i * part, answer.body.size());
        auto const length = std::min(part, answer.body.size() - from);
        if (length != 0) {
            ex.Write(std::string_view(answer.body).substr(from, length));
        }
    }
}

}  // namespace CorvaneTest
