// A test-only guard for the TZ variable, shared by the platform and foundation library tests.
#ifndef QZ_SCOPED_TZ_H
#define QZ_SCOPED_TZ_H

#include <cstdlib>
#include <ctime>
#include <string>

// Puts TZ in place for one test and restores the previous zone afterwards.
class ScopedTZ {
  public:
    explicit ScopedTZ(char const* tz) {
        if (char const* old = std::getenv("TZ")) {
            mOld = old;
            mHadOld = true;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    ScopedTZ(ScopedTZ const&) = delete;
    ScopedTZ& operator=(ScopedTZ const&) = delete;
    ~ScopedTZ() {
        if (mHadOld) {
            setenv("TZ", mOld.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string mOld;
    bool mHadOld = false;
};

#endif
