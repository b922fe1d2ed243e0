/*
 * Checks the text written for doubles and for whole JSON values. Doubles must come out with the
 * fewest digits that read back to the same bits, in the stock library's layout, which a table and
 * a run over random bit patterns test. Compact text must then use that form for doubles at any
 * depth and leave other values as they were.
 */
#include "models/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include "models/json_fields.hpp"

namespace velkor::models {
namespace {

TEST(ShortestDoubleText, LaysNumbersOutLikeTheStockWriter) {
    struct Case {
        double value;
        std::string text;
    };
    // The layout turns on the decimal exponent: 1e14 is written out in full, while 1e15 switches
    // to exponent form, as does 1e-5 below 0.0001. Exponents have at least two digits, and whole
    // values keep ".0" so that they read back as floating point.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123456.789, "123456.789"},
        {1e14, "100000000000000.0"},
        {1e15, "1e+15"},
        {1.5e10, "15000000000.0"},
        {0.0001, "0.0001"},
        {1e-5, "1e-05"},
        {2.5e-8, "2.5e-08"},
        {1e20, "1e+20"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        // The stock writer gives these one digit too many.
        {-3.556169393814842e-26, "-3.556169393814842e-26"},
        {6.137688561080735e-109, "6.137688561080735e-109"},
        {-3.407736226711167e+16, "-3.407736226711167e+16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest_double_text(c.value), c.text);
    }
}

// Significant digits of a number's text, without sign, point, exponent or leading zeros.
std::string significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return "0";
    }
    digits.erase(0, first);
    // Trailing zeros go as well, since they depend on the layout: "100000000000000.0" and "1e+14"
    // both give "1".
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

TEST(ShortestDoubleText, RoundTripsWithTheFewestDigitsOverRandomBitPatterns) {
    // The fixed seed makes each run test the same patterns, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    int differs_from_stock = 0;
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = rng();
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        // Infinities and NaNs have no JSON number form.
        if (!std::isfinite(value)) {
            continue;
        }
        auto text = shortest_double_text(value);
        auto back = json::parse(text);
        ASSERT_TRUE(back.is_number_float()) << text;
        // Compares bits, because == would let -0.0 pass for 0.0.
        ASSERT_EQ(std::memcmp(&value, &back.get_ref<const double&>(), sizeof(value)), 0) << text;

        char buf[64];
        // Without a precision, to_chars gives the shortest digits that round-trip, which makes it
        // the reference. It writes no terminator, so the string is built from the end pointer.
        auto end = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific).ptr;
        ASSERT_EQ(significant_digits(text), significant_digits(std::string(buf, end))) << text;

        // Where the stock writer differs it spends a digit more (or picks a farther one of
        // equal length); the layout around the digits stays the same.
        auto stock = json(value).dump();
        if (stock != text) {
            ++differs_from_stock;
            ASSERT_GE(significant_digits(stock).size(), significant_digits(text).size())
                << stock << " vs " << text;
            ASSERT_EQ(stock.substr(stock.find_first_of("e.")).front(),
                      text.substr(text.find_first_of("e.")).front())
                << stock << " vs " << text;
        }
    }
    // Makes sure that the branch above really ran.
    EXPECT_GT(differs_from_stock, 0);
}

TEST(CompactText, RewritesOnlyTheNumbersOfValuesThatHoldDoubles) {
    auto j = json::parse(R"({"z":[1,-3.5561693938148423e-26,{"y":"\u00e9","x":null}],"a":true,)"
                         R"("big":18446744073709551615,"neg":-9223372036854775808,"f":1.0})");
    // The integers sit at the limits of 64 bits, where a detour through double would change their
    // digits. The input's ...8423e-26 comes out a digit shorter but names the same double.
    EXPECT_EQ(compact_text(j),
              R"({"a":true,"big":18446744073709551615,"f":1.0,"neg":-9223372036854775808,)"
              R"("z":[1,-3.556169393814842e-26,{"x":null,"y":"é"}]})");
    EXPECT_EQ(compact_text(ordered_json(j)), compact_text(j));

    // Stored text may be any bytes: both paths replace what is not UTF-8.
    json bad = {{"k\xff", "v\xfe"}, {"n", 0.5}};
    // The 0.5 sends this value down the path for values holding doubles; the next one has none and
    // takes the other.
    EXPECT_EQ(compact_text(bad), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\",\"n\":0.5}");
    json bad_no_double = {{"k", "v\xfe"}};
    EXPECT_EQ(compact_text(bad_no_double), "{\"k\":\"v\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace velkor::models
