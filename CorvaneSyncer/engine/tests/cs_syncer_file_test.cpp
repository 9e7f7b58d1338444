// The engine's transfers and its decision for one file, against the server test double on port
// 443 (main() enters a private network namespace first). Each case sets up the server's copy in
// the double, the mirror copy on disk and the record in the state database, then checks the
// requests sent and the files and records left on both sides.
#include "cs_syncer.h"

#include "cs_scripted_questions.h"
#include "cs_syncer_fixture.h"

#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;
using CorvaneTest::FileService;
using ExtraBoostFilesystem::Uri;

namespace {

// Set by main() before the tests run and read by SetUp, which skips the case when it is false.
bool gPrivateNetwork = false;
constexpr char const* kHost = "127.0.0.1";
// Mirror files and records hold seconds, the server double milliseconds, so server times in the
// tests are T * 1000, here 1700000000000.
constexpr std::time_t T = 1700000000;

using CorvaneSyncer::testing::ReadFile;
using CorvaneSyncer::testing::WriteFile;

// What the engine tells the cache watcher, in order.
class RecordingWatcher : public WatcherNotifications {
  public:
    void AddDownloadedPath(fs::path const& path) override { add("downloaded " + path.string()); }
    void AddDeletedPath(fs::path const& path) override { add("deleted " + path.string()); }
    void RemoveDeletedPath(fs::path const& path) override { add("undeleted " + path.string()); }
    std::vector<std::string> Events() const {
        std::lock_guard const lock(mutex_);
        return events_;
    }

  private:
    // All three notifications pass through this one lock, so Events() shows them in the order they
    // arrived, also when downloads run on several threads.
    void add(std::string event) {
        std::lock_guard const lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class SyncFileTest : public CorvaneSyncer::testing::SyncerFixture {
  protected:
    SyncFileTest() : SyncerFixture("cs-syncfile-%%%%%%%%", 4) {}
    // The order matters: the double must be running before it can issue a session, and the syncer
    // is built with that session. The trigger set last is the word in brackets at the end of the
    // log lines, as in "is in sync with ... (test)".
    void SetUp() override {
        if (!gPrivateNetwork) {
            // Returns from SetUp, and the test body does not run either, so no case goes on with
            // an unset syncer_.
            GTEST_SKIP() << "no private network namespace for port 443";
        }
        StartDouble(kHost);
        database_->Open();
        session_ = files_->IssueSession();
        syncer_ = NewSyncer(watcher_, session_, kHost);
        syncer_->SetTrigger("test");
    }

    fs::path Mirror(std::string const& rest) const {
        return root_ / "WT" / kHost / "fs1/jobs" / rest;
    }
    fs::path Temp() const { return cache_->GetTempRoot(); }
    // Every request but the metadata reads, as "METHOD target".
    std::vector<std::string> Changes() const {
        std::vector<std::string> out;
        for (auto const& r : files_->Requests()) {
            // Only targets ending in ?meta=1 are dropped. Folder listings such as ?from=0&size=500
            // stay in, and several tests count on seeing them.
            if (!r.target.ends_with("?meta=1"))
                out.push_back(r.method + " " + r.target);
        }
        return out;
    }
    // Arms a fault for a single request. Given only a status and a body, it hits whichever request
    // comes next, so call it right before the operation under test. Name the method or a path
    // prefix when other requests may come first and would use it up.
    void AnswerOnce(unsigned status, std::string body, std::string method = "",
                    std::string prefix = "") {
        FileService::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        fault.method = std::move(method);
        fault.pathPrefix = std::move(prefix);
        fault.times = 1;
        files_->Inject(fault);
    }

    RecordingWatcher watcher_;
    std::string session_;
    CorvaneSyncer::testing::ScriptedQuestions questions_;
};

// The three states a decision compares; a time of 0 means the side has no copy.
struct Side {
    std::time_t time = 0;
    std::string bytes;
};
// The records in the table are {T, 3}, which fits the content "abc" written at T. A copy with
// another time, such as "mirror" at T + 10, therefore counts as changed since the last sync.
struct Record {
    std::time_t mod = 0;  // 0: no record
    std::uint64_t size = 0;
};
// Each value stands for a full set of checks in the switch below. Nothing and RemoveFromMirror
// both send no changing request; they differ in whether the mirror file is still there afterwards.
enum class Outcome { Nothing, Download, Upload, DeleteOnServer, RemoveFromMirror };
// One starting state with its three expected outcomes, one for each direction. The state is built
// afresh for each direction, since the sync before it may have changed either side.
struct Row {
    char const* situation;
    Side server;
    Side mirror;
    Record record;
    bool cacheModification;
    // UPLOAD, DOWNLOAD, BOTH; a conflict is answered with conflictAnswer.
    Outcome upload, download, both;
    // 1 lets the server's state win and 2 the mirror's. Where the server copy is gone, a win for
    // the server means the mirror file is removed, and a win for the mirror means it is uploaded
    // again. A later test uses 3, which keeps both copies.
    int conflictAnswer;  // 0: no question in BOTH
};

// clang-format off
Row const kRows[] = {
    // situation                                   server          mirror            record  CM
    //     UPLOAD             DOWNLOAD                   BOTH                     conflict answer
    {"server only, no record",                     {T, "srv"},      {},               {},      false,
        Outcome::Nothing,         Outcome::Download,         Outcome::Download,         0},
    {"mirror only, no record",                     {},              {T, "mirror"},    {},      false,
        Outcome::Upload,          Outcome::Nothing,          Outcome::Upload,           0},
    {"server only, record as recorded",            {T, "srv"},      {},               {T, 3},  false,
        Outcome::DeleteOnServer,  Outcome::Download,         Outcome::Download,         0},
    {"mirror only, record, mirror unchanged",      {},              {T, "abc"},       {T, 3},  false,
        Outcome::Nothing,         Outcome::RemoveFromMirror, Outcome::RemoveFromMirror, 0},
    {"mirror only, record, mirror changed (server copy gone)",
                                                   {},              {T + 10, "mirror"}, {T, 3}, false,
        Outcome::Upload,          Outcome::RemoveFromMirror, Outcome::Upload,           2},
    {"both, server newer than record, mirror as recorded",
                                                   {T + 10, "server"}, {T, "abc"},    {T, 3},  false,
        Outcome::Nothing,         Outcome::Download,         Outcome::Download,         0},
    {"both, mirror changed, server as recorded",   {T, "abc"},      {T + 10, "mirror"}, {T, 3}, false,
        Outcome::Upload,          Outcome::Nothing,          Outcome::Upload,           0},
    {"both changed since the record",              {T + 10, "server"}, {T + 20, "mirror"}, {T, 3}, false,
        Outcome::Upload,          Outcome::Download,         Outcome::Download,         1},
    {"both, no record, server newer",              {T + 10, "server"}, {T, "abc"},    {},      false,
        Outcome::Nothing,         Outcome::Download,         Outcome::Download,         0},
    {"both, no record, server newer, cache modification",
                                                   {T + 10, "server"}, {T, "abc"},    {},      true,
        Outcome::Upload,          Outcome::Download,         Outcome::Upload,           2},
    {"both, no record, mirror newer",              {T, "abc"},      {T + 10, "mirror"}, {},    false,
        Outcome::Upload,          Outcome::Nothing,          Outcome::Upload,           0},
    {"no record, one second apart, server newer",  {T + 1, "abc"},  {T, "abc"},       {},      false,
        Outcome::Nothing,         Outcome::Download,         Outcome::Download,         0},
    {"no record, equal times, different sizes",    {T, "server"},   {T, "abc"},       {},      false,
        Outcome::Nothing,         Outcome::Nothing,          Outcome::Nothing,          0},
    {"in step",                                    {T, "abc"},      {T, "abc"},       {T, 3},  false,
        Outcome::Nothing,         Outcome::Nothing,          Outcome::Nothing,          0},
};
// clang-format on

TEST_F(SyncFileTest, EveryRowOfTheDecisionTable) {
    // Three names for the same file: its key in the double, the target seen in requests, and the
    // URL handed to sync. The mirror path below is the fourth, and it is also the key of the
    // record in the database.
    std::string const serverPath = "containers/jobs@fs1/f.txt";
    std::string const target = "/cv/containers/jobs@fs1/f.txt";
    Uri const url("file://fs1/jobs/f.txt");
    auto const mirror = Mirror("f.txt");
    for (auto const& row : kRows) {
        // Fourteen rows in three directions make 42 runs on one syncer and one database, so
        // nothing may leak from one run into the next.
        for (auto const direction : {UPLOAD, DOWNLOAD, BOTH}) {
            std::string const where = std::string(row.situation) + ", direction " +
                                      std::to_string(static_cast<int>(direction));
            SCOPED_TRACE(where);
            // Server, mirror and record as the row says.
            files_->PutFolder("containers/jobs@fs1", 1000);
            if (row.server.time != 0) {
                files_->PutFile(serverPath, row.server.bytes, row.server.time * 1000);
            } else if (files_->Find(serverPath)) {
                // Goes through the engine's own DELETE, which throws on a 404. That is why the
                // file is looked up first.
                syncer_->Delete(ToPublicURI(url, kHost));
            }
            fs::remove(mirror);
            if (row.mirror.time != 0)
                WriteFile(mirror, row.mirror.bytes, row.mirror.time);
            // Dropped even when the row has a record, so that a record left by the previous
            // direction cannot survive into a row that has none.
            database_->RemoveSyncedFile(mirror.string());
            if (row.record.mod != 0)
                database_->AddSyncedFile(mirror.string(), "file", row.record.mod, row.record.size);
            syncer_->SetCacheModification(row.cacheModification);
            auto const outcome = direction == UPLOAD     ? row.upload
                                 : direction == DOWNLOAD ? row.download
                                                         : row.both;
            // Only BOTH asks. In UPLOAD or DOWNLOAD the direction settles the matter: when both
            // sides changed, UPLOAD sends the mirror copy and DOWNLOAD fetches the server's,
            // without a question.
            bool const asks = direction == BOTH && row.conflictAnswer != 0;
            if (asks)
                questions_.AnswerConflict(row.conflictAnswer);
            // Conflicts pile up over all the runs, so each run compares with the count just before
            // it. The requests are cleared here as well, which drops any DELETE the set-up needed
            // and leaves only what sync sends.
            auto const asked = questions_.Conflicts().size();
            files_->ClearRequests();

            EXPECT_EQ(syncer_->sync(url, direction), mirror);

            // Catches a question that should have been asked but was not. Its unused answer would
            // otherwise stay queued and go to a later row.
            EXPECT_EQ(questions_.Conflicts().size(), asked + (asks ? 1 : 0));
            auto const changes = Changes();
            auto const server = files_->Find(serverPath);
            auto const record = database_->GetSyncedFile(mirror.string());
            switch (outcome) {
                case Outcome::Nothing:
                    // The streamed text is evaluated only when the check fails, so front() is not
                    // called on an empty vector.
                    EXPECT_TRUE(changes.empty()) << changes.front();
                    EXPECT_EQ(fs::exists(mirror), row.mirror.time != 0);
                    EXPECT_EQ(server.has_value(), row.server.time != 0);
                    break;
                case Outcome::Download:
                    ASSERT_EQ(changes, std::vector<std::string>{"GET " + target});
                    EXPECT_EQ(ReadFile(mirror), row.server.bytes);
                    // The mirror file takes the server's time, not the time of the download, and
                    // the record gets the same time and size. For {T + 10, "server"} all of them
                    // say T + 10 and 6 bytes, so the next sync finds both sides in step.
                    EXPECT_EQ(fs::last_write_time(mirror), row.server.time);
                    ASSERT_TRUE(record);
                    EXPECT_EQ(record->mod, row.server.time);
                    EXPECT_EQ(record->size, row.server.bytes.size());
                    EXPECT_EQ(record->type, "file");
                    break;
                case Outcome::Upload:
                    // The upload carries the mirror's time in milliseconds: a file from T + 10
                    // gives lmdf=1700000010000. The server stores that value, so both sides agree
                    // on the time afterwards.
                    ASSERT_EQ(changes,
                              std::vector<std::string>{"POST " + target + "?lmdf=" +
                                                       std::to_string(row.mirror.time * 1000)});
                    ASSERT_TRUE(server);
                    EXPECT_EQ(server->bytes, row.mirror.bytes);
                    EXPECT_EQ(server->modifiedMs, row.mirror.time * 1000);
                    ASSERT_TRUE(record);
                    EXPECT_EQ(record->mod, row.mirror.time);
                    EXPECT_EQ(record->size, row.mirror.bytes.size());
                    break;
                case Outcome::DeleteOnServer:
                    // Exactly one request: the file lies directly in the share, and tidying
                    // emptied folders stops there.
                    ASSERT_EQ(changes, std::vector<std::string>{"DELETE " + target});
                    EXPECT_FALSE(server);
                    EXPECT_FALSE(record);
                    break;
                case Outcome::RemoveFromMirror:
                    // The server has no copy left, so the removal is purely local. The record has
                    // to go with the file; if it stayed, a file later put on the server under this
                    // name with the same time would look like one deleted in the mirror.
                    EXPECT_TRUE(changes.empty()) << changes.front();
                    EXPECT_FALSE(fs::exists(mirror));
                    EXPECT_FALSE(record);
                    break;
            }
            EXPECT_TRUE(TempFiles() == 0);
        }
    }
    // The question of a conflict whose server copy is gone names the mirror file; the other
    // shows the server's name, both sizes and both times.
    auto const conflicts = questions_.Conflicts();
    // One question from each of the three rows with a conflict answer, in table order: server copy
    // gone, both changed, and the cache modification.
    ASSERT_EQ(conflicts.size(), 3u);
    EXPECT_EQ(conflicts[0].name, "f.txt");
    // A time of 0 tells the user that this side has no copy.
    EXPECT_EQ(conflicts[0].cvtime, 0);
    EXPECT_EQ(conflicts[0].cachetime, T + 10);
    EXPECT_EQ(conflicts[1].name, "f.txt");
    // "server" and "mirror" are both six bytes long, so in this question only the times tell the
    // two copies apart.
    EXPECT_EQ(conflicts[1].cvsize, 6u);
    EXPECT_EQ(conflicts[1].cvtime, T + 10);
    EXPECT_EQ(conflicts[1].cachesize, 6u);
    EXPECT_EQ(conflicts[1].cachetime, T + 20);
    auto const lines = log_.Lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "[Syncer] file://fs1/jobs/f.txt is in sync with " + mirror.string() + " (test)"),
        lines.end());
    // The three numbers are the server's time, the mirror's and the record's, in that order.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Syncer] Sync conflict detected for file://fs1/jobs/f.txt " +
                            std::to_string(T + 10) + " " + std::to_string(T + 20) + " " +
                            std::to_string(T)),
              lines.end());
}

// Answer 3 renames the server's copy, fetches it under the new name and then uploads the mirror
// copy under the old one, so neither content is lost.
TEST_F(SyncFileTest, KeepBothNamesTheServerCopyByItsTimeInTheLocalZone) {
    // In a POSIX TZ string the offset is what must be added to local time to reach UTC, so the
    // minus sign means east. The C library picks up the change through tzset.
    setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no zone files needed
    tzset();
    std::time_t const S = 1700000000;  // 2023-11-14 22:13:20 UTC
    files_->PutFile("containers/jobs@fs1/a/report.final.pdf", "server", S * 1000);
    auto const mirror = Mirror("a/report.final.pdf");
    WriteFile(mirror, "mirror!", S + 60);
    // The server copy is from S, the mirror's from S + 60 and the record from S - 60. Both sides
    // are newer than the record, which makes this a conflict.
    database_->AddSyncedFile(mirror.string(), "file", S - 60, 3);
    questions_.AnswerConflict(3);

    syncer_->sync(Uri("file://fs1/jobs/a/report.final.pdf"), BOTH);

    // 22:13:20 UTC plus three hours is 01:13:20 on the next day, hence 2023-11-15_011320. The
    // stamp goes before the last extension only, so "report.final" stays whole.
    std::string const kept = "report.final_2023-11-15_011320.pdf";
    auto const server = files_->Find("containers/jobs@fs1/a/" + kept);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->bytes, "server");
    EXPECT_EQ(ReadFile(Mirror("a/" + kept)), "server");
    EXPECT_EQ(fs::last_write_time(Mirror("a/" + kept)), S);
    EXPECT_EQ(files_->Find("containers/jobs@fs1/a/report.final.pdf")->bytes, "mirror!");
    EXPECT_EQ(ReadFile(mirror), "mirror!");
    auto const keptRecord = database_->GetSyncedFile(Mirror("a/" + kept).string());
    ASSERT_TRUE(keptRecord);
    EXPECT_EQ(keptRecord->mod, S);
    EXPECT_EQ(keptRecord->size, 6u);
    EXPECT_EQ(database_->GetSyncedFile(mirror.string())->mod, S + 60);
    auto const changes = Changes();
    // The order protects the server's copy. The first POST, without lmdf, is the rename; only once
    // the old name is free may the mirror copy be uploaded to it, or it would overwrite the
    // content that was to be kept.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], "POST /cv/containers/jobs@fs1/a/report.final.pdf");
    EXPECT_EQ(changes[1], "GET /cv/containers/jobs@fs1/a/" + kept);
    EXPECT_EQ(changes[2], "POST /cv/containers/jobs@fs1/a/report.final.pdf?lmdf=" +
                              std::to_string((S + 60) * 1000));
    // The lock on the new name must be released when sync returns, or a later sync of the kept
    // copy would wait for it.
    EXPECT_FALSE(synchronizer_.is_held("file://fs1/jobs/a/" + kept));

    // A refused rename leaves both sides as they were and uploads nothing.
    WriteFile(mirror, "mirror again", S + 120);
    files_->PutFile("containers/jobs@fs1/a/report.final.pdf", "server again", (S + 90) * 1000);
    questions_.AnswerConflict(3);
    // Limited to POST, so that a request with another method sent before the rename does not use
    // up the one fault.
    AnswerOnce(409, "exists", "POST");
    files_->ClearRequests();
    try {
        syncer_->sync(Uri("file://fs1/jobs/a/report.final.pdf"), BOTH);
        // Reached only if sync returned normally. Without this line a missing exception would let
        // the test pass, because the checks sit in the catch block.
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 409);
        // The message is the URL that was to be renamed, not the server's body "exists".
        EXPECT_EQ(std::string(e.what()),
                  "https://127.0.0.1/cv/containers/jobs@fs1/a/report.final.pdf");
    }
    // The refused rename is the only changing request: nothing is downloaded and, above all,
    // nothing is uploaded over the server's copy.
    EXPECT_EQ(Changes().size(), 1u);
    EXPECT_EQ(files_->Find("containers/jobs@fs1/a/report.final.pdf")->bytes, "server again");
    EXPECT_EQ(ReadFile(mirror), "mirror again");
    unsetenv("TZ");
    tzset();
}

TEST_F(SyncFileTest, RequestsHaveTheirExactShapes) {
    // The query is there to be dropped: none of the expected targets below carries it.
    Uri const file("https://127.0.0.1/cv/containers/jobs@fs1/d/x.bin?ignored=1");
    Uri const folder("https://127.0.0.1/cv/containers/jobs@fs1/d");
    syncer_->create_dc_dir(folder, 5);
    WriteFile(root_ / "up.bin", "12345678", 1);
    // The file on disk has the time 1, yet the request must say lmdf=5000: the time passed in
    // decides, not the file's own. The result is the number of bytes sent.
    EXPECT_EQ(syncer_->upload(root_ / "up.bin", 5, file), 8u);
    syncer_->updateModificationDate(folder, 7);
    syncer_->download(file, Mirror("d/x.bin"));
    syncer_->Delete(file);
    // A copy taken before the failing calls below, so the five entries match the five calls above
    // one to one.
    auto const requests = files_->Requests();
    ASSERT_EQ(requests.size(), 5u);
    struct Expected {
        char const* method;
        char const* target;
        char const* contentType;
        char const* contentLength;  // nullptr: no such header
    } const expected[] = {
        {"PUT", "/cv/containers/jobs@fs1/d?lmdf=5000", "application/x-www-form-urlencoded",
         nullptr},
        {"POST", "/cv/containers/jobs@fs1/d/x.bin?lmdf=5000", "application/octet-stream", "8"},
        {"POST", "/cv/containers/jobs@fs1/d?lmdf=7000", "application/x-www-form-urlencoded", "0"},
        {"GET", "/cv/containers/jobs@fs1/d/x.bin", nullptr, nullptr},
        {"DELETE", "/cv/containers/jobs@fs1/d/x.bin", nullptr, nullptr},
    };
    // Uses the same index for both lists. The ASSERT on five requests above keeps it from running
    // past the end of expected.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto const& r = requests[i];
        auto const& e = expected[i];
        SCOPED_TRACE(e.target);
        EXPECT_EQ(r.method, e.method);
        EXPECT_EQ(r.target, e.target);
        EXPECT_EQ(r.Header("host"), kHost);
        EXPECT_EQ(r.Header("user-agent"), "CorvaneSyncer/26.0.0");
        EXPECT_EQ(r.Header("corvane-session"), session_);
        // Header() gives an empty string for a missing header, so its presence is checked
        // separately. This tells the PUT, which has no Content-Length at all, from the folder
        // POST, which sends "0".
        EXPECT_EQ(r.headers.count("content-type") != 0, e.contentType != nullptr);
        EXPECT_EQ(r.Header("content-type"), e.contentType ? e.contentType : "");
        EXPECT_EQ(r.headers.count("content-length") != 0, e.contentLength != nullptr);
        EXPECT_EQ(r.Header("content-length"), e.contentLength ? e.contentLength : "");
    }
    EXPECT_EQ(ReadFile(Mirror("d/x.bin")), "12345678");
    // The time from updateModificationDate, 7 s, has replaced the 5 s the folder was created with.
    // The later delete inside the folder did not disturb it.
    EXPECT_EQ(files_->Find("containers/jobs@fs1/d")->modifiedMs, 7000);
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/d/x.bin"));
    // The watcher heard of the download before the file arrived.
    EXPECT_EQ(watcher_.Events(),
              std::vector<std::string>{"downloaded " + Mirror("d/x.bin").string()});

    // Errors: the download names the URL, the others the server's answer.
    struct Failing {
        std::function<void()> call;
        std::string text;
    } const failing[] = {
        {[&] { syncer_->download(file, Mirror("d/y.bin")); }, file.string()},
        {[&] { syncer_->upload(root_ / "up.bin", 5, file); }, "refused"},
        {[&] { syncer_->updateModificationDate(folder, 1); }, folder.string()},
        {[&] { syncer_->create_dc_dir(folder, 1); }, folder.string()},
        {[&] { syncer_->Delete(file); }, "refused"},
    };
    // The fault lasts for one request. If a call tried again after the 500, the second attempt
    // would get a different answer, so seeing status 500 here also shows that these calls do not
    // retry it.
    for (auto const& f : failing) {
        AnswerOnce(500, "refused");
        try {
            f.call();
            ADD_FAILURE() << f.text << ": no error";
        } catch (HttpException const& e) {
            EXPECT_EQ(e.status, 500);
            EXPECT_EQ(std::string(e.what()), f.text);
        }
    }
    // A DELETE of something missing is an error too.
    try {
        // No fault is armed now. The 404 comes from the double itself, because the file was
        // deleted above and the later upload was refused.
        syncer_->Delete(file);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 404);
    }
}

// A download goes to a temporary file first and is moved over the mirror copy only when complete.
// The three parts fail it at different stages: at the status, in the middle of the body, and at
// the final move.
TEST_F(SyncFileTest, AFailedDownloadLeavesTheOldCopyAndNoTemporaryFile) {
    files_->PutFile("containers/jobs@fs1/f.bin", std::string(100000, 'n'), 1000);
    Uri const url("https://127.0.0.1/cv/containers/jobs@fs1/f.bin");
    auto const mirror = Mirror("f.bin");
    WriteFile(mirror, "old copy", 10);

    AnswerOnce(404, "gone");
    try {
        syncer_->download(url, mirror);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(std::string(e.what()), url.string());
    }
    EXPECT_EQ(ReadFile(mirror), "old copy");
    EXPECT_EQ(TempFiles(), 0u);

    FileService::Fault cut;
    cut.kind = FileService::FaultKind::CutBody;
    // Half of the 100000 bytes arrive, so a temporary file with content really exists when the
    // transfer breaks and has to be cleaned up.
    cut.cutAfter = 50000;
    cut.method = "GET";
    files_->Inject(cut);  // every attempt is cut
    // The type of exception is left open here; what counts is that the call does not report
    // success for a truncated body.
    EXPECT_ANY_THROW(syncer_->download(url, mirror));
    // The cut has no limit on its uses, so without this the next download would fail on its body
    // and never reach the move.
    files_->ClearFaults();
    EXPECT_EQ(ReadFile(mirror), "old copy");
    EXPECT_EQ(TempFiles(), 0u);
    auto const lines = log_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Syncer] Failed to download /cv/containers/jobs@fs1/f.bin"),
              lines.end());

    // The move itself fails (a folder is in the way): the temporary file goes as well.
    fs::create_directories(Mirror("in-the-way/x"));
    // A file cannot be renamed over a folder. The whole body has arrived by then, so this is the
    // one failure that leaves a complete temporary file behind to be removed.
    EXPECT_THROW(syncer_->download(url, Mirror("in-the-way")), fs::filesystem_error);
    EXPECT_EQ(TempFiles(), 0u);
    EXPECT_TRUE(fs::is_directory(Mirror("in-the-way/x")));
}

TEST_F(SyncFileTest, TemporaryNamesNeverRepeatAcrossThreads) {
    // Four groups of four hexadecimal digits, then the counter's decimal digits.
    auto const shaped = [](std::string const& n) {
        // Sixteen digits and four dashes take 20 characters, and the counter adds at least one
        // more.
        if (n.size() < 21)
            return false;
        for (std::size_t i = 0; i < n.size(); ++i) {
            // The dashes sit at indexes 4, 9, 14 and 19, so 12ab-34cd-56ef-7890-5 has the right
            // shape. Upper-case digits are refused, although isxdigit would accept them.
            bool const dash = i < 20 && i % 5 == 4;
            char const c = n[i];
            bool const ok = dash     ? c == '-'
                            : i < 20 ? std::isxdigit(static_cast<unsigned char>(c)) &&
                                           !std::isupper(static_cast<unsigned char>(c))
                                     : std::isdigit(static_cast<unsigned char>(c));
            if (!ok)
                return false;
        }
        return true;
    };
    // Each thread appends to a vector of its own, so no lock is needed. The outer vector has its
    // full size before the first thread starts, which keeps the references to its elements valid.
    std::vector<std::vector<std::string>> names(8);
    std::vector<std::thread> threads;
    for (auto& mine : names) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                mine.push_back(TemporaryDownloadPath(Temp()).filename().string());
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    std::set<std::string> counters;
    for (auto const& mine : names) {
        for (auto const& n : mine) {
            EXPECT_TRUE(shaped(n)) << n;
            all.insert(n);
            // Everything from index 20 on is the counter. If these parts are unique by themselves,
            // two names made in the same moment still differ even when their first 20 characters
            // are equal.
            counters.insert(n.substr(20));
        }
    }
    // Eight threads with 2000 names each.
    EXPECT_EQ(all.size(), 16000u);
    EXPECT_EQ(counters.size(), 16000u);  // the counter alone tells them apart

    // Eight downloads at once, all in the same second, each ends with its own content.
    for (int i = 0; i < 8; ++i)
        files_->PutFile("containers/jobs@fs1/p/" + std::to_string(i), std::string(20000, 'a' + i),
                        1000);
    threads.clear();
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, i] {
            syncer_->download(
                Uri("https://127.0.0.1/cv/containers/jobs@fs1/p/" + std::to_string(i)),
                Mirror("p/" + std::to_string(i)));
        });
    }
    for (auto& t : threads)
        t.join();
    // Each file is filled with its own letter, from 'a' to 'h'. If two downloads shared a
    // temporary file, mixed or swapped letters would show here.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ReadFile(Mirror("p/" + std::to_string(i))), std::string(20000, 'a' + i));
    EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(SyncFileTest, ListingsComeInPagesAndAlwaysEnd) {
    files_->PutFolder("containers/jobs@fs1/big", 1000);
    // 1001 files need pages of 500, 500 and 1, so the last page is requested for a single entry.
    // The zero-padded names sort in the order of their numbers.
    for (int i = 0; i < 1001; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        files_->PutFile(std::string("containers/jobs@fs1/big/") + name, "x", 1000 + i);
    }
    Uri const big("file://fs1/jobs/big");
    // The vector starts with an entry that must be gone afterwards: a listing replaces the content
    // instead of adding to it.
    std::vector<Syncer::FileInfo> entries{Syncer::FileInfo{"stale"}};
    syncer_->GetDirectoryListing(big, entries);
    ASSERT_EQ(entries.size(), 1001u);
    EXPECT_EQ(entries[0].name, "f0000");
    EXPECT_EQ(entries[1000].name, "f1000");
    // The last file has 1000 + 1000 = 2000 ms on the server, and the listing gives seconds.
    EXPECT_EQ(entries[1000].modified, 2);
    EXPECT_EQ(Changes(),
              (std::vector<std::string>{"GET /cv/containers/jobs@fs1/big?from=0&size=500",
                                        "GET /cv/containers/jobs@fs1/big?from=500&size=500",
                                        "GET /cv/containers/jobs@fs1/big?from=1000&size=500"}));

    struct Case {
        char const* what;
        unsigned status;
        char const* secondPage;
        std::size_t entries;
    } const cases[] = {
        {"a page that adds nothing", 200, R"({"total":1001,"hits":[]})", 500},
        {"a 404 after the first page", 404, "gone", 500},
        {"a page without hits", 200, R"({"total":1001})", 500},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        files_->ClearRequests();
        // The first page is served (a delay of nothing); every later one gets the fault.
        FileService::Fault first;
        // The one-shot delay takes the first page's request. The second fault has no limit, so it
        // would answer all further pages and has to be cleared at the end of the case.
        first.kind = FileService::FaultKind::Delay;
        first.times = 1;
        files_->Inject(first);
        FileService::Fault fault;
        fault.status = c.status;
        fault.body = c.secondPage;
        files_->Inject(fault);
        syncer_->GetDirectoryListing(big, entries);
        EXPECT_EQ(entries.size(), c.entries);
        // One good page and one bad one, then the listing stops, though the first case still
        // claims a total of 1001. Going by that total alone would mean asking for the same page
        // for ever.
        EXPECT_EQ(Changes().size(), 2u);
        files_->ClearFaults();
    }

    // A missing folder lists as empty; a server error is raised with its body.
    syncer_->GetDirectoryListing(Uri("file://fs1/jobs/none"), entries);
    // The vector still held 500 entries from the last case, so a missing folder has to clear it
    // too.
    EXPECT_TRUE(entries.empty());
    AnswerOnce(503, "busy");
    try {
        syncer_->GetDirectoryListing(big, entries);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 503);
        EXPECT_EQ(std::string(e.what()), "busy");
    }
}

TEST_F(SyncFileTest, AStoppingPoolCancelsBeforeAnyRequest) {
    files_->PutFile("containers/jobs@fs1/f.txt", "x", 5000);
    threads_.Stop(std::chrono::seconds(1));
    files_->ClearRequests();
    try {
        syncer_->sync(Uri("file://fs1/jobs/f.txt"), Syncer::FileInfo{"f.txt", 'F', 1, 5}, BOTH);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Sync operation is canceled");
    }
    // Looks at all requests rather than Changes(), so even a metadata read would fail the test.
    EXPECT_TRUE(files_->Requests().empty());
    EXPECT_FALSE(fs::exists(Mirror("f.txt")));
}

// After a removal on one side, the folders it emptied go on that side too, down to the share.
TEST_F(SyncFileTest, RemovalsTidyTheFoldersTheyEmptied) {
    // The server deleted a/b/f.txt and its folders: DOWNLOAD removes the mirror copy and its
    // folders a/b and a, and keeps the share.
    auto const mirror = Mirror("a/b/f.txt");
    WriteFile(mirror, "abc", T);
    // The record matches the mirror file in time and size. The mirror is thus unchanged, and the
    // missing server copy counts as a deletion made there.
    database_->AddSyncedFile(mirror.string(), "file", T, 3);
    files_->PutFolder("containers/jobs@fs1", 1000);
    syncer_->sync(Uri("file://fs1/jobs/a/b/f.txt"), DOWNLOAD);
    EXPECT_FALSE(fs::exists(Mirror("a")));
    EXPECT_TRUE(fs::exists(root_ / "WT" / kHost / "fs1/jobs"));
    EXPECT_FALSE(database_->GetSyncedFile(mirror.string()));
    auto const events = watcher_.Events();
    // The innermost folder goes first: a can be found empty only after a/b has been removed.
    EXPECT_EQ(events, (std::vector<std::string>{"deleted " + mirror.string(),
                                                "deleted " + Mirror("a/b").string(),
                                                "deleted " + Mirror("a").string()}));

    // An empty mirror folder whose server folder exists and is empty takes the server's time.
    files_->PutFolder("containers/jobs@fs1/c", 7000);
    WriteFile(Mirror("c/g.txt"), "abc", T);
    database_->AddSyncedFile(Mirror("c/g.txt").string(), "file", T, 3);
    syncer_->sync(Uri("file://fs1/jobs/c/g.txt"), BOTH);
    EXPECT_TRUE(fs::is_directory(Mirror("c")));
    // Writing and removing g.txt both gave the folder the current time, so the 7 can only come
    // from the server's 7000 ms.
    EXPECT_EQ(fs::last_write_time(Mirror("c")), 7);
    EXPECT_EQ(database_->GetSyncedFile(Mirror("c").string())->mod, 7);

    // The user deleted d/e/h.txt in the mirror with its folder e: UPLOAD deletes the server copy
    // and the emptied server folder e; d, still in the mirror and empty, gives the server its
    // time.
    files_->PutFile("containers/jobs@fs1/d/e/h.txt", "abc", T * 1000);
    // Creates d but not d/e. The missing folder is what later tells the engine to delete e on the
    // server instead of giving it a time.
    fs::create_directories(Mirror("d"));
    fs::last_write_time(Mirror("d"), T + 5);
    database_->AddSyncedFile(Mirror("d/e/h.txt").string(), "file", T, 3);
    files_->ClearRequests();
    syncer_->sync(Uri("file://fs1/jobs/d/e/h.txt"), UPLOAD);
    // From the file upwards, each folder is asked for a single entry, which is enough to learn
    // whether it is empty. e is empty and missing in the mirror, so it is deleted; d is empty but
    // present, so it only receives the mirror's time and the climb ends there.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"DELETE /cv/containers/jobs@fs1/d/e/h.txt",
                                                   "GET /cv/containers/jobs@fs1/d/e?from=0&size=1",
                                                   "DELETE /cv/containers/jobs@fs1/d/e",
                                                   "GET /cv/containers/jobs@fs1/d?from=0&size=1",
                                                   "POST /cv/containers/jobs@fs1/d?lmdf=" +
                                                       std::to_string((T + 5) * 1000)}));
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/d/e"));
    EXPECT_EQ(files_->Find("containers/jobs@fs1/d")->modifiedMs, (T + 5) * 1000);
    EXPECT_FALSE(database_->GetSyncedFile(Mirror("d/e/h.txt").string()));
    EXPECT_EQ(database_->GetSyncedFile(Mirror("d").string())->mod, T + 5);

    // Without the watcher-notification flag the watcher hears nothing.
    auto const before = watcher_.Events().size();
    syncer_->watcherNotification = false;
    WriteFile(Mirror("c/k.txt"), "abc", T);
    database_->AddSyncedFile(Mirror("c/k.txt").string(), "file", T, 3);
    syncer_->sync(Uri("file://fs1/jobs/c/k.txt"), DOWNLOAD);
    EXPECT_FALSE(fs::exists(Mirror("c/k.txt")));
    EXPECT_EQ(watcher_.Events().size(), before);
}

// Outside folder syncs a decision in direction BOTH tells the activity list what it is about to
// do (1 upload, 2 download, 3 removal); the listener hears of every file the engine wrote.
TEST_F(SyncFileTest, DecisionsAnnounceTheirKindAndTellTheListener) {
    // Guards both lists, as the callbacks may come from other threads than the test's.
    std::mutex mutex;
    std::vector<int> kinds;
    std::vector<std::string> heard;
    syncer_->SetProgressReporter([&](SyncProgress const& p) {
        std::lock_guard const lock(mutex);
        if (p.path.empty())  // the transfers' own records name their file
            kinds.push_back(p.kind);
    });
    syncer_->setSyncFileListener([&](fs::path const& path, bool downloaded) {
        std::lock_guard const lock(mutex);
        heard.push_back(path.filename().string() + (downloaded ? " down" : " up"));
    });
    WriteFile(Mirror("up.txt"), "mirror", T);                             // upload
    files_->PutFile("containers/jobs@fs1/down.txt", "server", T * 1000);  // download
    WriteFile(Mirror("gone.txt"), "changed", T + 10);  // the server copy is gone,
    database_->AddSyncedFile(Mirror("gone.txt").string(), "file", T, 3);         // the server wins
    WriteFile(Mirror("both.txt"), "mirror", T + 20);                             // both changed,
    files_->PutFile("containers/jobs@fs1/both.txt", "server", (T + 10) * 1000);  // the mirror wins
    database_->AddSyncedFile(Mirror("both.txt").string(), "file", T, 3);
    files_->PutFile("containers/jobs@fs1/quiet.txt", "server", T * 1000);  // DOWNLOAD: no word
    // The answers follow the order of the syncs below: the 1 goes to gone.txt and the 2 to
    // both.txt. The other files raise no question.
    questions_.AnswerConflict(1);
    questions_.AnswerConflict(2);
    for (auto const* name : {"up.txt", "down.txt", "gone.txt", "both.txt"})
        syncer_->sync(Uri(std::string("file://fs1/jobs/") + name), BOTH);
    syncer_->sync(Uri("file://fs1/jobs/quiet.txt"), DOWNLOAD);
    // The kinds come from up.txt, down.txt and gone.txt. both.txt is uploaded after its question
    // without a further announcement, and quiet.txt adds nothing because its direction is
    // DOWNLOAD.
    EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3}));
    // A download reaches the listener twice and an upload once, so a listener must cope with
    // hearing of the same file again. The removed gone.txt is not reported, since nothing was
    // written.
    EXPECT_EQ(heard, (std::vector<std::string>{"up.txt up", "down.txt down", "down.txt down",
                                               "both.txt up", "quiet.txt down", "quiet.txt down"}));
    EXPECT_FALSE(fs::exists(Mirror("gone.txt")));
    EXPECT_EQ(files_->Find("containers/jobs@fs1/both.txt")->bytes, "mirror");
}

// A mirror copy whose status cannot be read is not taken for a deletion in the mirror.
TEST_F(SyncFileTest, AnUnreadableMirrorCopyNeverDeletesTheServerCopy) {
    files_->PutFile("containers/jobs@fs1/loop.txt", "precious", T * 1000);
    auto const mirror = Mirror("loop.txt");
    fs::create_directories(mirror.parent_path());
    fs::create_symlink(mirror, mirror);  // a link to itself: its status cannot be read
    // "precious" has 8 bytes, so the server copy is exactly as recorded. If the mirror file were
    // taken as missing, this would be the table's case "server only, record as recorded", where
    // UPLOAD deletes on the server.
    database_->AddSyncedFile(mirror.string(), "file", T, 8);
    files_->ClearRequests();
    // The failed status must end the sync with an exception before any decision is made; the
    // checks below confirm that both the server copy and the record survive.
    EXPECT_THROW(syncer_->sync(Uri("file://fs1/jobs/loop.txt"), UPLOAD), fs::filesystem_error);
    EXPECT_TRUE(Changes().empty());
    EXPECT_TRUE(files_->Find("containers/jobs@fs1/loop.txt"));
    EXPECT_TRUE(database_->GetSyncedFile(mirror.string()));
}

// Deletes and renames made in the mirror, pushed to the server.

TEST_F(SyncFileTest, DeletingAMirrorFileAsksWhenTheServerCopyChangedSinceTheLastSync) {
    auto const mirror = Mirror("a.txt");
    std::string const serverPath = "containers/jobs@fs1/a.txt";
    struct Case {
        char const* what;
        bool record;
        int answer;  // 0: no question
        bool restored;
    } const cases[] = {
        {"the server wins: the file comes back", true, 1, true},
        {"the deletion wins", true, 2, false},
        {"no record: deleted without a question", false, 0, false},
    };
    // The first case restores the mirror file, so it and the record are removed again before each
    // round.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The server copy is from T + 10 and the record from T, so someone changed the file after
        // the last sync. Without a record there is nothing to compare with, and the deletion goes
        // through.
        files_->PutFile(serverPath, "server", (T + 10) * 1000);
        fs::remove(mirror);
        database_->RemoveSyncedFile(mirror.string());
        if (c.record)
            database_->AddSyncedFile(mirror.string(), "file", T, 3);
        if (c.answer != 0)
            questions_.AnswerConflict(c.answer);
        auto const asked = questions_.Conflicts().size();
        files_->ClearRequests();
        // The overload for a mirror path passes on a deletion that has already happened on disk.
        // It returns true even when the user chooses to get the file back.
        EXPECT_TRUE(syncer_->Delete(mirror));
        EXPECT_EQ(questions_.Conflicts().size(), asked + (c.answer != 0 ? 1 : 0));
        if (c.restored) {
            EXPECT_EQ(Changes(), std::vector<std::string>{"GET /cv/containers/jobs@fs1/a.txt"});
            EXPECT_EQ(ReadFile(mirror), "server");
            EXPECT_EQ(fs::last_write_time(mirror), T + 10);
            EXPECT_EQ(database_->GetSyncedFile(mirror.string())->mod, T + 10);
            EXPECT_TRUE(files_->Find(serverPath));
        } else {
            // Only the first request is pinned; what may follow the DELETE is left open.
            EXPECT_EQ(Changes().front(), "DELETE /cv/containers/jobs@fs1/a.txt");
            EXPECT_FALSE(files_->Find(serverPath));
            EXPECT_FALSE(database_->GetSyncedFile(mirror.string()));
        }
    }
    auto const conflict = questions_.Conflicts().front();
    EXPECT_EQ(conflict.name, "a.txt");
    EXPECT_EQ(conflict.cvsize, 6u);
    EXPECT_EQ(conflict.cvtime, T + 10);
    // The mirror file is already gone when the question is asked, so its size and time are both 0.
    EXPECT_EQ(conflict.cachesize, 0u);
    EXPECT_EQ(conflict.cachetime, 0);
}

TEST_F(SyncFileTest, DeletingAMirrorFolderNeedsTheUsersYes) {
    files_->PutFile("containers/jobs@fs1/dir/x.txt", "x", T * 1000);
    // Creates the share folder alone. dir is missing below it, just as after the user deleted it,
    // while the server and the database still know its content.
    fs::create_directories(Mirror(""));
    database_->AddSyncedFile(Mirror("dir/x.txt").string(), "file", T, 1);
    questions_.AnswerDelete(false);
    files_->ClearRequests();
    // A refusal returns false and changes nothing: the server keeps the folder and the record
    // below it stays, so a later sync can still tell what was there.
    EXPECT_FALSE(syncer_->Delete(Mirror("dir")));
    EXPECT_TRUE(Changes().empty());
    EXPECT_TRUE(database_->GetSyncedFile(Mirror("dir/x.txt").string()));
    questions_.AnswerDelete(true);
    EXPECT_TRUE(syncer_->Delete(Mirror("dir")));
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/dir"));
    // A yes for the folder also drops the records of the files inside it.
    EXPECT_FALSE(database_->GetSyncedFile(Mirror("dir/x.txt").string()));
    EXPECT_EQ(questions_.DeleteQuestions(), (std::vector<std::string>{"dir", "dir"}));
}

TEST_F(SyncFileTest, DeletingInTheMirrorDropsTheRecordsFirstAndTimesTheEmptiedFolder) {
    // Unknown to the server: the DELETE's 404 reaches the caller, the record is gone already.
    fs::create_directories(Mirror("d"));
    database_->AddSyncedFile(Mirror("gone.txt").string(), "file", T, 3);
    try {
        syncer_->Delete(Mirror("gone.txt"));
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 404);
    }
    // Gone although the DELETE failed, which shows that the record is dropped before the request
    // is sent.
    EXPECT_FALSE(database_->GetSyncedFile(Mirror("gone.txt").string()));

    // The last file of a folder: the emptied folder gives the server its mirror time.
    files_->PutFile("containers/jobs@fs1/d/last.txt", "abc", T * 1000);
    database_->AddSyncedFile(Mirror("d/last.txt").string(), "file", T, 3);
    fs::last_write_time(Mirror("d"), T + 5);
    files_->ClearRequests();
    EXPECT_TRUE(syncer_->Delete(Mirror("d/last.txt")));
    // The file's DELETE leaves d empty on the server. As d still exists in the mirror, it is kept
    // and given its mirror time; the time was set just before the call, so it is the one sent.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"DELETE /cv/containers/jobs@fs1/d/last.txt",
                                                   "GET /cv/containers/jobs@fs1/d?from=0&size=1",
                                                   "POST /cv/containers/jobs@fs1/d?lmdf=" +
                                                       std::to_string((T + 5) * 1000)}));
    EXPECT_EQ(database_->GetSyncedFile(Mirror("d").string())->mod, T + 5);
    EXPECT_EQ(files_->Find("containers/jobs@fs1/d")->modifiedMs, (T + 5) * 1000);
}

TEST_F(SyncFileTest, RenamesCarryTheRecordOrUploadWhenTheServerHasNoOldName) {
    Logging::SetLevel("Syncer", 10);
    // Known on both sides: renamed on the server, the record moves with its time and size.
    files_->PutFile("containers/jobs@fs1/old.txt", "abc", T * 1000);
    database_->AddSyncedFile(Mirror("old.txt").string(), "file", T, 3);
    WriteFile(Mirror("new name.txt"), "abc", T + 99);
    syncer_->Rename(Mirror("old.txt"), Mirror("new name.txt"));
    EXPECT_TRUE(files_->Find("containers/jobs@fs1/new name.txt"));
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/old.txt"));
    EXPECT_FALSE(database_->GetSyncedFile(Mirror("old.txt").string()));
    auto const moved = database_->GetSyncedFile(Mirror("new name.txt").string());
    ASSERT_TRUE(moved);
    // The moved record keeps T, although the renamed file on disk has T + 99. It describes the
    // state last synced, so a later sync can still see that the file was changed after that.
    EXPECT_EQ(moved->mod, T);
    EXPECT_EQ(moved->size, 3u);

    // The server never had the old name: the new file is uploaded.
    WriteFile(Mirror("found.txt"), "found", T + 7);
    files_->ClearRequests();
    syncer_->Rename(Mirror("ghost.txt"), Mirror("found.txt"));
    // The first POST is the rename, which fails because the server lacks the old name. The second
    // uploads the new file with its own time, T + 7, and that also becomes the time of its record.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"POST /cv/containers/jobs@fs1/ghost.txt",
                                                   "POST /cv/containers/jobs@fs1/found.txt?lmdf=" +
                                                       std::to_string((T + 7) * 1000)}));
    EXPECT_EQ(database_->GetSyncedFile(Mirror("found.txt").string())->mod, T + 7);

    // Neither the old name on the server nor the new file in the mirror: only a line.
    files_->ClearRequests();
    syncer_->Rename(Mirror("ghost.txt"), Mirror("vanished.txt"));
    // Just the attempted rename. With no file in the mirror there is nothing to upload in its
    // place.
    EXPECT_EQ(Changes().size(), 1u);
    auto const lines = log_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[Syncer] Did not rename file://fs1/jobs/ghost.txt to "
                        "file://fs1/jobs/vanished.txt since file://fs1/jobs/vanished.txt no "
                        "longer exists"),
              lines.end());

    // A change of letter case alone holds its one lock once instead of waiting for itself.
    files_->PutFile("containers/jobs@fs1/Case.txt", "c", T * 1000);
    WriteFile(Mirror("case.txt"), "c", T);
    syncer_->Rename(Mirror("Case.txt"), Mirror("case.txt"));
    EXPECT_TRUE(files_->Find("containers/jobs@fs1/case.txt"));

    // Renamed on the server while the new file is already gone again: no record of size -1.
    files_->PutFile("containers/jobs@fs1/brief.txt", "b", T * 1000);
    syncer_->Rename(Mirror("brief.txt"), Mirror("brief2.txt"));
    EXPECT_TRUE(files_->Find("containers/jobs@fs1/brief2.txt"));
    // With the file on the server only and no record, the next sync in direction BOTH would
    // download it.
    EXPECT_FALSE(database_->GetSyncedFile(Mirror("brief2.txt").string()));
}

TEST_F(SyncFileTest, DeleteUrlRemovesBothSidesAndNeverFollowsALink) {
    // False means that neither side had anything to delete, and in that case no "Deleted" line may
    // be logged.
    EXPECT_FALSE(syncer_->DeleteURL(Uri("file://fs1/jobs/nothing")));
    auto lines = log_.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto const& l) { return l.starts_with("[Syncer] Deleted"); }),
              0);

    WriteFile(Mirror("local.txt"), "l", T);
    // The server does not know this file. Its 404 is accepted here, unlike in Delete, because
    // removing the mirror copy is still useful work.
    EXPECT_TRUE(syncer_->DeleteURL(Uri("file://fs1/jobs/local.txt")));
    EXPECT_FALSE(fs::exists(Mirror("local.txt")));

    // A folder on both sides with a link inside to a folder outside the mirror.
    files_->PutFile("containers/jobs@fs1/tree/a.txt", "a", T * 1000);
    WriteFile(Mirror("tree/a.txt"), "a", T);
    WriteFile(root_ / "outside/keep.txt", "keep", T);
    fs::create_directory_symlink(root_ / "outside", Mirror("tree/link"));
    database_->AddSyncedFile(Mirror("tree/a.txt").string(), "file", T, 1);
    auto const heard = watcher_.Events().size();
    EXPECT_TRUE(syncer_->DeleteURL(Uri("file://fs1/jobs/tree")));
    EXPECT_FALSE(fs::exists(Mirror("tree")));
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/tree"));
    // The link itself is removed with the tree, but the removal does not pass through it into the
    // folder it points to.
    EXPECT_EQ(ReadFile(root_ / "outside/keep.txt"), "keep");
    EXPECT_FALSE(database_->GetSyncedFile(Mirror("tree/a.txt").string()));
    auto const events = watcher_.Events();
    // One notice for the top folder covers the whole tree; the entries inside are not reported one
    // by one.
    ASSERT_EQ(events.size(), heard + 1);
    EXPECT_EQ(events.back(), "deleted " + Mirror("tree").string());

    // A server error other than 404 comes before anything local is touched.
    WriteFile(Mirror("kept.txt"), "k", T);
    AnswerOnce(500, "down", "DELETE");
    // The server is asked first. Had the mirror copy gone before the failure, the two sides would
    // differ and the file could come back with the next sync.
    EXPECT_THROW(syncer_->DeleteURL(Uri("file://fs1/jobs/kept.txt")), HttpException);
    EXPECT_TRUE(fs::exists(Mirror("kept.txt")));
}

// Folder syncs: the walk on the caller, the files on the worker pool.

TEST_F(SyncFileTest, AFolderSyncReturnsOnlyAfterEveryFileTaskEnded) {
    for (auto const* name : {"a", "b", "c"})
        files_->PutFile(std::string("containers/jobs@fs1/job/") + name, name, T * 1000);
    files_->PutFolder("containers/jobs@fs1/job/empty", (T + 3) * 1000);
    FileService::Fault slow;
    slow.kind = FileService::FaultKind::Delay;
    slow.method = "GET";
    slow.pathPrefix = "/cv/containers/jobs@fs1/job/";
    // Long enough that a folder sync returning before its tasks were done would find the files
    // missing in the checks below.
    slow.delay = std::chrono::milliseconds(300);
    files_->Inject(slow);  // every file download waits; the listings pass the prefix test too
    EXPECT_EQ(syncer_->sync(Uri("file://fs1/jobs/job"), DOWNLOAD), Mirror("job"));
    for (auto const* name : {"a", "b", "c"}) {
        EXPECT_EQ(ReadFile(Mirror(std::string("job/") + name)), name);
        EXPECT_EQ(database_->GetSyncedFile(Mirror(std::string("job/") + name).string())->mod, T);
    }
    EXPECT_TRUE(fs::is_directory(Mirror("job/empty")));
    // An empty folder is created in the mirror too, with the server's time of T + 3 seconds and a
    // record of its own.
    EXPECT_EQ(fs::last_write_time(Mirror("job/empty")), T + 3);
    EXPECT_EQ(database_->GetSyncedFile(Mirror("job/empty").string())->mod, T + 3);
    EXPECT_EQ(TempFiles(), 0u);

    // A mirror-only empty folder in BOTH is made on the server with its time, then timed.
    fs::create_directories(Mirror("job/mine"));
    fs::last_write_time(Mirror("job/mine"), T + 9);
    // The delay has no limit on its uses and would slow down the second sync as well.
    files_->ClearFaults();
    files_->ClearRequests();
    syncer_->sync(Uri("file://fs1/jobs/job"), BOTH);
    auto const changes = Changes();
    // The folder's T + 9 seconds in milliseconds, 1700000009000. The PUT that creates the folder
    // and the POST that times it afterwards carry the same value.
    auto const lmdf = std::to_string((T + 9) * 1000);
    EXPECT_NE(std::find(changes.begin(), changes.end(),
                        "PUT /cv/containers/jobs@fs1/job/mine?lmdf=" + lmdf),
              changes.end());
    EXPECT_NE(std::find(changes.begin(), changes.end(),
                        "POST /cv/containers/jobs@fs1/job/mine?lmdf=" + lmdf),
              changes.end());
    // Nothing else changed: no file is sent again.
    EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                            [](auto const& c) { return c.find("?from=") == std::string::npos; }),
              2);
}

TEST_F(SyncFileTest, OneFailingFileAmongTenStillLetsTheNineComplete) {
    for (int i = 0; i < 10; ++i)
        files_->PutFile("containers/jobs@fs1/ten/f" + std::to_string(i), "x", T * 1000);
    // With the names f0 to f9 this prefix fits f3 alone. Adding files such as f30 would make the
    // fault depend on which request comes first.
    AnswerOnce(503, "f3 refused", "GET", "/cv/containers/jobs@fs1/ten/f3");
    try {
        syncer_->sync(Uri("file://fs1/jobs/ten"), DOWNLOAD);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 503);
        // The error of the failed file is passed on to the caller of the folder sync, with the
        // file's URL as its text instead of the server's body.
        EXPECT_EQ(std::string(e.what()), "https://127.0.0.1/cv/containers/jobs@fs1/ten/f3");
    }
    // Checked after the exception, so the failure neither cancelled the other nine nor reached the
    // caller before they were finished.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(fs::exists(Mirror("ten/f" + std::to_string(i))), i != 3) << i;
}

TEST_F(SyncFileTest, WithTheCacheModificationFlagServerOnlyEntriesAreIgnored) {
    files_->PutFile("containers/jobs@fs1/cm/server-only.txt", "s", T * 1000);
    files_->PutFile("containers/jobs@fs1/cm/both.txt", "old", T * 1000);
    // Newer than the server copy and without a record, so this file is uploaded without a question
    // even with the flag set.
    WriteFile(Mirror("cm/both.txt"), "changed", T + 10);
    WriteFile(Mirror("cm/.DS_Store"), "d", T);
    syncer_->SetCacheModification(true);
    files_->ClearRequests();
    syncer_->sync(Uri("file://fs1/jobs/cm"), BOTH);
    EXPECT_FALSE(fs::exists(Mirror("cm/server-only.txt")));
    EXPECT_EQ(files_->Find("containers/jobs@fs1/cm/both.txt")->bytes, "changed");
    EXPECT_EQ(files_->Find("containers/jobs@fs1/cm/.DS_Store")->bytes, "d");  // no name filter
    // The server-only file is neither fetched nor deleted: no changing request may mention it.
    for (auto const& c : Changes())
        EXPECT_EQ(c.find("server-only"), std::string::npos) << c;
}

// The folder sync itself on the only worker of the pool: its file tasks cannot get a worker,
// so the waiting sync runs them.
TEST_F(SyncFileTest, AFolderSyncOnAFullPoolRunsItsTasksItself) {
    for (int i = 0; i < 3; ++i)
        files_->PutFile("containers/jobs@fs1/full/f" + std::to_string(i), "x", T * 1000);
    // A separate pool, because the sync under test must occupy every worker there is.
    CorvaneSyncer::ThreadPool single(1, 1);
    Syncer syncer(*connections_, single, synchronizer_, *database_, *cache_, session_, kHost);
    auto done = single.enqueue([&] { return syncer.sync(Uri("file://fs1/jobs/full"), DOWNLOAD); });
    // If the sync waited for tasks that no worker can pick up, it would hang; the time limit makes
    // that show as a failed check.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), Mirror("full"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(fs::exists(Mirror("full/f" + std::to_string(i))));
}

TEST_F(SyncFileTest, AFolderSyncReportsItsProgressAtMostOnceASecond) {
    for (int i = 0; i < 4; ++i)
        files_->PutFile("containers/jobs@fs1/prog/f" + std::to_string(i), std::string(1000, 'p'),
                        T * 1000);
    std::mutex mutex;
    std::vector<SyncProgress> reports;
    syncer_->SetProgressReporter([&](SyncProgress const& p) {
        std::lock_guard const lock(mutex);
        reports.push_back(p);
    });
    FileService::Fault slow;
    slow.kind = FileService::FaultKind::Delay;
    slow.method = "GET";
    // Ends in /f, so the folder's own listing is not delayed, only the files.
    slow.pathPrefix = "/cv/containers/jobs@fs1/prog/f";
    slow.delay = std::chrono::milliseconds(700);
    files_->Inject(slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a second since the Syncer
    syncer_->sync(Uri("file://fs1/jobs/prog"), DOWNLOAD);
    // The loop below would pass without checking anything if no report had come at all.
    ASSERT_FALSE(reports.empty());
    for (auto const& r : reports) {
        EXPECT_EQ(r.path, Mirror("prog").string());  // only the folder's record, no transfer's
        // Four files of 1000 bytes. The total is known from the first report on, so it does not
        // grow while the files arrive.
        EXPECT_EQ(r.bytesTotal, 4000u);
    }
    // An upper bound rather than an exact count, because the run time depends on how the delayed
    // downloads overlap.
    EXPECT_LE(reports.size(), 3u);
}

TEST_F(SyncFileTest, MirrorListingsAndSizesSeeEverythingAndFollowNoLink) {
    EXPECT_TRUE(Syncer::GetDirectoryListing(Mirror("none")).empty());
    EXPECT_EQ(Syncer::GetRecursiveFileSize(Mirror("none")), 0u);
    WriteFile(Mirror("s/a"), "12345", T);
    WriteFile(Mirror("s/sub/b"), "123", T);
    WriteFile(Mirror("s/.hidden"), "1", T);
    WriteFile(root_ / "elsewhere/big", std::string(1000, 'x'), T);
    fs::create_directory_symlink(root_ / "elsewhere", Mirror("s/link"));
    // 5 + 3 + 1 bytes. The 1000 bytes behind the link are left out.
    EXPECT_EQ(Syncer::GetRecursiveFileSize(Mirror("s")), 9u);
    // a, sub, .hidden and link: the link is listed as an entry but not entered, and b inside sub
    // does not appear.
    EXPECT_EQ(Syncer::GetDirectoryListing(Mirror("s")).size(), 4u);
    // A file where the server has a folder stops the walk.
    EXPECT_THROW(Syncer::GetDirectoryListing(Mirror("s/a")), fs::filesystem_error);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, so that everything the tests start later, the double on port 443 included,
    // lives in the private network. If it fails, each test is skipped and the program still ends
    // with success.
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
