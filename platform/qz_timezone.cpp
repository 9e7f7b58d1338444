#include "qz_timezone.h"

#include <time.h>

namespace qz_platform {

long GMTOffsetAt(std::time_t when) {
    // localtime_r does not promise to read TZ again; tzset makes a changed TZ take effect.
    tzset();
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

long MachineGMTOffset() {
    static long const sOffset = GMTOffsetAt(std::time(nullptr));
    return sOffset;
}

}  // namespace qz_platform
