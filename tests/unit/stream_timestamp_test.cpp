#include "store/stream_timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velkor::store {
namespace {

using namespace std::chrono;

TEST(StreamTimestamp, SecondsWithTheirFractionInShortestForm) {
    struct Case {
        seconds secs;
        nanoseconds nanos;
        std::string expected;
    };
    const Case cases[] = {
        {seconds(1700000000), nanoseconds(0), "1700000000"},
        {seconds(1700000000), nanoseconds(250000000), "1700000000.25"},
        {seconds(1700000000), nanoseconds(100000000), "1700000000.1"},
        // More digits than a double holds: the shortest text that reads back the same.
        {seconds(1700000000), nanoseconds(123456789), "1700000000.1234567"},
        // A nanosecond is below the precision at this magnitude: a whole second again.
        {seconds(1700000000), nanoseconds(1), "1700000000"},
        {seconds(0), nanoseconds(500), "0.0000005"},
        {seconds(0), nanoseconds(0), "0"},
        {seconds(-5), nanoseconds(0), "0"},
    };
    for (const auto& c : cases) {
        system_clock::time_point when(duration_cast<system_clock::duration>(c.secs + c.nanos));
        EXPECT_EQ(stream_timestamp(when), c.expected) << c.secs.count() << "+" << c.nanos.count();
    }
}

TEST(StreamTimestamp, ShortestDecimalNeverUsesAnExponent) {
    EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
    EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
    EXPECT_EQ(shortest_decimal(0.1), "0.1");
    EXPECT_EQ(std::stod(shortest_decimal(1.0 / 3.0)), 1.0 / 3.0);
}

}  // namespace
}  // namespace velkor::store
