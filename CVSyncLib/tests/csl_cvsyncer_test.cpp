#include "CVSyncLib/CVSyncer.h"
#include <gtest/gtest.h>
TEST(CVSyncerPlaceholder, Builds) {}
