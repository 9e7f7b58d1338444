#pragma once
// What the agent does to a file or resource, as its activity lists show it. Shared by the
// desktop shell's entries and by the parts of the agent that create them through the shell.

#include <cstdint>

namespace CorvaneSyncer {

enum ActivityType : std::int32_t {
    ACTIVITY_UPLOAD = 1,
    ACTIVITY_DOWNLOAD = 2,
    ACTIVITY_REMOVE = 3,
    ACTIVITY_RENAME = 4,
    ACTIVITY_SYNC = 5,  // also any value other than 1 to 4
};

}  // namespace CorvaneSyncer
