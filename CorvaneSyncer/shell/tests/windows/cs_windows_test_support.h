#pragma once
// What the window tests and the screenshot program share: a catalogue that gives the texts with
// their numbers, and a running agent that only records what the preferences dialog tells it.

#include "cs_cachesettings.h"

#include <QString>
#include <QTranslator>

#include <cstdint>
#include <map>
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

}  // namespace CorvaneSyncer::testing
