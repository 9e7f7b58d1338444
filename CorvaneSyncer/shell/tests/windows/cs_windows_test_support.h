#pragma once
// What the window tests and the screenshot program share: the application, a catalogue that gives
// the texts with their numbers, a running agent that only records what the preferences dialog
// tells it, and running activities.

#include "cs_cachesettings.h"
#include "cs_syncactivity.h"
#include "../cs_test_application.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTranslator>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace CorvaneSyncer::testing {

// Translates the keys it knows, in every context; the others show as keys.
class Catalogue : public QTranslator {
  public:
    explicit Catalogue(std::map<std::string, QString> texts) : texts_(std::move(texts)) {}

    QString translate(char const* /*context*/, char const* source, char const* /*disambiguation*/,
                      int /*n*/) const override {
        auto const found = texts_.find(source);
        return found == texts_.end() ? QString() : found->second;
    }
    bool isEmpty() const override { return false; }

  private:
    std::map<std::string, QString> texts_;
};

class RecordingCacheControl : public CacheControl {
  public:
    std::uint64_t GetCurrentCacheSize() const override { return size; }
    void SetMaxCacheSizeGB(double sizeGB) override { setSizeGB = sizeGB; }
    void SetMaxCacheAgeDays(int days) override { setDays = days; }

    std::uint64_t size = 0;
    double setSizeGB = -1;
    int setDays = -1;
};

// The program's application, offscreen unless a display is given. `name` must outlive it.
inline QApplication* StartApplication(char const* name) {
    auto* const application = StartTestApplication<QApplication>(name);
    QApplication::setQuitOnLastWindowClosed(false);
    qRegisterMetaType<SyncState>("CorvaneSyncer::SyncActivityTableModel::SyncState");
    return application;
}

// Runs the GUI thread's events for `ms`, or until `done` holds.
inline void RunFor(
    int ms, std::function<bool()> const& done = [] { return false; }) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms && !done())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A running item of the history that has done `percent`, last reported for `info`.
inline std::shared_ptr<SyncActivityItem> RunningItem(boost::filesystem::path const& path,
                                                     ActivityType type, std::uint64_t percent,
                                                     std::string const& info) {
    auto item = SyncActivityItem::createFileActivity(path, type);
    SyncProgress progress;
    progress.path = info;
    progress.bytesDone = percent;
    progress.bytesTotal = 100;
    item->progressFeedback(progress);
    return item;
}

}  // namespace CorvaneSyncer::testing
