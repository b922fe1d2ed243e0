/*
 * Pins the text that people read in the observation output: ages, byte sizes, bit rates and
 * bordered tables. The number tests run tables of input and expected text through one formatter
 * each, with most weight on unit thresholds and rounding ties. The table tests add rows to a table
 * and compare the whole rendering, so a change to padding, borders or alignment fails them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "obs/format.hpp"
#include "obs/table.hpp"

namespace velkor::obs {
namespace {

// Ages are cut down to whole units, never rounded up: 1999 ms is 1s. Minutes are the largest unit,
// so a full day prints as 1440m.
TEST(ObsFormat, Ages) {
    struct Case {
        std::uint64_t ms;
        std::string text;
    };
    const Case cases[] = {
        {0, "0ms"},
        {999, "999ms"},
        {1000, "1s"},
        {1999, "1s"},
        {59999, "59s"},
        {60000, "1m"},
        {119999, "1m"},
        {86400000, "1440m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_age(c.ms), c.text) << c.ms;
    }
}

// The unit is chosen before rounding. 1048575 is one byte short of a megabyte, so it stays in KB
// and 1023.999 rounds to 1024.0. TB is the last unit, so larger values just grow: 2^51 / 2^40 is
// 2048.
TEST(ObsFormat, BytesInBinaryMultiplesRoundingTiesToEven) {
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    const Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.0KB"},
        {1280, "1.2KB"},  // exactly 1.25: the tie goes to the even digit
        {1536, "1.5KB"},
        {1792, "1.8KB"},  // exactly 1.75
        {1048575, "1024.0KB"},
        {1048576, "1.0MB"},
        {1ULL << 30, "1.0GB"},
        {(1ULL << 30) - 1, "1024.0MB"},
        {1ULL << 40, "1.0TB"},
        {1ULL << 51, "2048.0TB"},
        {std::numeric_limits<std::uint64_t>::max(), "16777216.0TB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
    }
}

// The threshold is compared with the raw signed value, so 999.5 stays in bps although it prints as
// 1000, and -2000 is never scaled.
TEST(ObsFormat, BitRatesInDecimalMultiples) {
    struct Case {
        double bps;
        std::string text;
    };
    const Case cases[] = {
        {0, "0bps"},
        {999, "999bps"},
        {999.4, "999bps"},
        {999.5, "1000bps"},  // a tie rounds to even, still below the Kbps threshold
        {2.5, "2bps"},
        {3.5, "4bps"},
        {-5, "-5bps"},
        {-2000, "-2000bps"},
        {1000, "1.0Kbps"},
        {1250, "1.2Kbps"},  // exactly 1.25
        {1350, "1.4Kbps"},  // 1.35 is a little above the tie as a double
        {12345678, "12.3Mbps"},
        {999999999, "1000.0Mbps"},
        {1e9, "1.0Gbps"},
        {1e12, "1.0Tbps"},
        {2.5e15, "2500.0Tbps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_bps(c.bps), c.text) << c.bps;
    }
}

// A column is as wide as its longest cell plus a space on each side: agent-1 has 7 characters, so
// its border has 9. Dashed rules stand only between rows, not after the last.
TEST(ObsTable, TwoColumnsTwoRowsAreSevenLines) {
    auto table = obs_table({"PEER", "HOST"}, {});
    table.add_row({"agent-1", "h"});
    table.add_row({"a", "host-2"});
    EXPECT_EQ(table.render(),
              "┌─────────┬────────┐\n"
              "│ PEER    ┆ HOST   │\n"
              "╞═════════╪════════╡\n"
              "│ agent-1 ┆ h      │\n"
              "├╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┤\n"
              "│ a       ┆ host-2 │\n"
              "└─────────┴────────┘\n");
}

TEST(ObsTable, RightAlignedColumnsIncludeTheirHeader) {
    // Index 7 is beyond the last column and ignored.
    auto table = obs_table({"NAME", "N", "BYTES"}, {1, 2, 7});
    // The accented letter takes two bytes in UTF-8 but one place on screen. Padding by bytes would
    // leave this cell one space short and break the border.
    table.add_row({"é", "12345", "0B"});
    EXPECT_EQ(table.render(),
              "┌──────┬───────┬───────┐\n"
              "│ NAME ┆     N ┆ BYTES │\n"
              "╞══════╪═══════╪═══════╡\n"
              "│ é    ┆ 12345 ┆    0B │\n"
              "└──────┴───────┴───────┘\n");
}

// The width comes from the longest line of the cell, here the 6 characters of "longer", not from
// the whole text. The shorter cell is filled with blanks below its own line.
TEST(ObsTable, LineBreaksInACellMakeATallerRow) {
    auto table = obs_table({"A", "B"}, {1});
    table.add_row({"x\nlonger", "1"});
    EXPECT_EQ(table.render(),
              "┌────────┬───┐\n"
              "│ A      ┆ B │\n"
              "╞════════╪═══╡\n"
              "│ x      ┆ 1 │\n"
              "│ longer ┆   │\n"
              "└────────┴───┘\n");
}

}  // namespace
}  // namespace velkor::obs
