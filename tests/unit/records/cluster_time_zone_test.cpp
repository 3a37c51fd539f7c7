/*
 * Checks that Cluster::is_valid_time_zone accepts exact IANA zone names and rejects empty, wrongly
 * cased, misspelled, space-padded or unknown ones.
 */
#include <gtest/gtest.h>

#include "jixshared/records/cluster.hpp"

namespace jix {
namespace {

TEST(ClusterTimeZone, OnlyExactIanaNamesAreValid) {
    for (const char* tz : {"UTC", "Europe/London", "America/New_York", "Asia/Kolkata"}) {
        EXPECT_TRUE(Cluster::is_valid_time_zone(tz)) << tz;
    }
    for (const char* tz : {"", "europe/london", "Europe/Londn", " UTC", "UTC ", "Mars/Olympus"}) {
        EXPECT_FALSE(Cluster::is_valid_time_zone(tz)) << tz;
    }
}

}  // namespace
}  // namespace jix
