// A busy desktop against the real agent for a bounded time: every second 5 files are created in
// the mirror, 5 changed, 2 renamed (the new name of one changed or removed a moment later) and 2
// deleted, while one file changes on the server and 3 are downloaded through the local interface.
// Once the mirror is quiet, the mirror and the server hold the same files with the same bytes;
// only a file the agent asked the user about (nobody answers here) may differ, and no such
// question keeps the other files from the server.
//
// CS_CHURN_SECONDS sets the length of the load (45 s by default); scripts/churn runs it for
// 15 minutes.
#include "cs_agent_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

using namespace cs_e2e;

namespace {

int LoadSeconds() {
    char const* value = std::getenv("CS_CHURN_SECONDS");
    int const seconds = value ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 45;
}

std::string Numbered(char const* stem, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%s-%05d.bin", stem, n);
    return name;
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The names of the files the agent asked the user about, from its log.
std::set<std::string> AskedAbout(std::string const& log) {
    std::set<std::string> names;
    for (char const* marker :
         {"Sync conflict detected for ", "Sync delete conflict detected for "}) {
        for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            auto const end = log.find(' ', at + std::strlen(marker));
            auto const url = log.substr(at + std::strlen(marker), end - at - std::strlen(marker));
            names.insert(url.substr(url.rfind('/') + 1));
        }
    }
    return names;
}

// The mirror's side of the load: which names exist and what they hold.
class MirrorLoad {
  public:
    explicit MirrorLoad(fs::path folder) : folder_(std::move(folder)) {}

    void Second(int second) {
        for (int i = 0; i < 5; ++i) {
            auto const name = Numbered("loc", created_++);
            Write(name, "made in second " + std::to_string(second) + "\n");
        }
        for (int i = 0; i < 5 && !live_.empty(); ++i) {
            auto const& name = Pick();
            Write(name, contents_[name] + "changed in second " + std::to_string(second) + "\n");
        }
        std::string lastRenamed;
        for (int i = 0; i < 2 && live_.size() > 1; ++i) {
            auto const from = Pick();
            lastRenamed = Numbered("ren", renamed_++);
            fs::rename(folder_ / from, folder_ / lastRenamed);
            contents_[lastRenamed] = contents_[from];
            Forget(from);
            live_.push_back(lastRenamed);
        }
        if (!lastRenamed.empty()) {
            std::this_thread::sleep_for(150ms);
            if (second % 2 == 0) {
                Write(lastRenamed, contents_[lastRenamed] + "changed after its rename\n");
            } else {
                Remove(lastRenamed);
            }
        }
        for (int i = 0; i < 2 && live_.size() > 5; ++i) {
            Remove(Pick());
        }
    }

    // Every name the mirror ever held, with its bytes now (none when it is gone).
    std::map<std::string, std::optional<std::string>> State() const {
        std::map<std::string, std::optional<std::string>> state;
        for (auto const& name : everUsed_) {
            state[name] = std::nullopt;
        }
        for (auto const& name : live_) {
            state[name] = contents_.at(name);
        }
        return state;
    }

  private:
    std::string const& Pick() {
        return live_[std::uniform_int_distribution<std::size_t>(0, live_.size() - 1)(random_)];
    }
    void Write(std::string const& name, std::string const& bytes) {
        WriteFile(folder_ / name, bytes);
        if (!contents_.contains(name) ||
            std::find(live_.begin(), live_.end(), name) == live_.end()) {
            live_.push_back(name);
        }
        contents_[name] = bytes;
        everUsed_.insert(name);
    }
    void Remove(std::string const name) {
        fs::remove(folder_ / name);
        Forget(name);
    }
    void Forget(std::string const& name) {
        everUsed_.insert(name);
        live_.erase(std::find(live_.begin(), live_.end(), name));
    }

    fs::path folder_;
    std::mt19937 random_{59};
    int created_ = 0;
    int renamed_ = 0;
    std::vector<std::string> live_;
    std::map<std::string, std::string> contents_;
    std::set<std::string> everUsed_;
};

TEST_F(AgentEndToEnd, ABusyMirrorEndsInStepWithTheServer) {
    ASSERT_NO_FATAL_FAILURE(StartStandIn());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    {
        auto const answer = Download("Welcome.txt");  // the mirror folder of the container
        ASSERT_TRUE(answer && answer->result_int() == 200u);
    }
    constexpr int kServerFiles = 5;
    auto const serverName = [](int n) {
        return "srv-" + std::to_string(n % kServerFiles) + ".txt";
    };

    MirrorLoad mirror(mirror_);
    int const seconds = LoadSeconds();
    auto tick = Clock::now();
    for (int second = 0; second < seconds; ++second) {
        mirror.Second(second);
        ASSERT_EQ(Server(http::verb::post,
                         "/cv/containers/demo@files/" + serverName(second) +
                             "?lmdf=" + std::to_string(NowMs()),
                         "server, second " + std::to_string(second) + "\n")
                      .result_int(),
                  200u);
        for (int k = 0; k < 3; ++k) {
            auto const answer = Download(serverName(second + k));
            EXPECT_TRUE(answer && answer->result_int() == 200u) << serverName(second + k);
        }
        tick += 1s;
        std::this_thread::sleep_until(tick);
    }

    // The mirror is quiet from here on: wait until every name agrees, or the time is up.
    std::string log;
    auto const differences = [&] {
        log = ReadFile(LogFile());
        auto const asked = AskedAbout(log);
        std::vector<std::string> differ;
        for (auto const& [name, bytes] : mirror.State()) {
            if (!asked.contains(name) && ServerCopy(name) != bytes) {
                differ.push_back(name);
            }
        }
        return differ;
    };
    std::vector<std::string> differ;
    WaitUntil(120s, [&] {
        differ = differences();
        return differ.empty();
    });
    if (!differ.empty()) {
        ADD_FAILURE() << differ.size() << " files differ, the first " << differ.front();
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(differ.front()) != std::string::npos) {
                std::cerr << line << "\n";
            }
        }
    }
    // What the server changed reaches the mirror through the local interface.
    for (int n = 0; n < kServerFiles; ++n) {
        auto const answer = Download(serverName(n));
        ASSERT_TRUE(answer && answer->result_int() == 200u);
        EXPECT_EQ(ReadFile(mirror_ / serverName(n)), ServerCopy(serverName(n)));
    }
    auto const asked = AskedAbout(log);
    std::cerr << asked.size() << " files were asked about\n";
    EXPECT_LE(asked.size(), static_cast<std::size_t>(seconds));
    EXPECT_EQ(log.find("HTTP 404"), std::string::npos) << "a delete of a file the server lacks";

    auto const answer = AskAgent("POST", "/syncer/stop");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(ExitedWithZero(agent_->WaitExit(30s))) << "the agent did not exit 0 in time";
    StopStandIn();
}

}  // namespace

int main(int argc, char** argv) {
    return cs_e2e::RunTests(argc, argv);
}
