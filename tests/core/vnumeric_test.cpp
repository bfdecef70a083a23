#include "core/vnumeric.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Tests change numerictexts the way the settings reader does; put them back.
class NumericTexts : public testing::Test {
protected:
    void SetUp() override
    {
        buildnumerictables();
        resetnumerictexts();
    }
    void TearDown() override { resetnumerictexts(); }

    static void settext(int numeric, const std::string& text)
    {
        ASSERT_GE(numericindex[numeric], 0);
        numerictexts[numericindex[numeric]] = text;
    }
};

TEST_F(NumericTexts, TablesAreConsistent)
{
    std::set<int> seen;
    for (int slot = 0; slot < numericcount; ++slot) {
        const int n = numericdefaults[slot].numeric;
        EXPECT_TRUE(seen.insert(n).second) << "numeric " << n << " twice";
        EXPECT_EQ(numericindex[n], slot);
    }
    int withtext = 0;
    for (int n = 0; n < 1000; ++n) withtext += numericindex[n] >= 0;
    EXPECT_EQ(withtext, 90);

    EXPECT_EQ(numericcodes[7], "007");
    EXPECT_EQ(numericcodes[0], "000");
    EXPECT_EQ(numericcodes[421], "421");
    EXPECT_EQ(numericcodes[999], "999");
}

TEST_F(NumericTexts, PlainTexts)
{
    EXPECT_EQ(rpl(1421), ":Unknown command");
    EXPECT_EQ(rpl(1515), ":undefined");  // no text for 515
    EXPECT_EQ(rpl(1338), ":Actual user@host, Actual IP");
    EXPECT_EQ(rpl(1551), ":sethost not found");
    EXPECT_EQ(numerictext(-1), "undefined");
    EXPECT_EQ(numerictext(1000), "undefined");
}

TEST_F(NumericTexts, PlacesCarryingPercentS)
{
    int places = 0;
    for (const auto& row : numericdefaults)
        for (std::string t = row.text; t.find("%s") != std::string::npos; t.erase(0, t.find("%s") + 2)) ++places;
    EXPECT_EQ(places, 7 * 1 + 5 * 2 + 3);
}

TEST_F(NumericTexts, FillsPlacesInOrder)
{
    EXPECT_EQ(rpl1(1001, "nick"), ":Welcome to the Internet Relay Network nick");
    EXPECT_EQ(rpl3(1251, "5", "2", "1"), ":There are 5 users and 2 invisible on 1 servers");
    EXPECT_EQ(rpl2(1242, "3", "04:05:06"), ":Server Up 3 days, 04:05:06");
    EXPECT_EQ(rpl1(1375, "irc.example.net"), ":- irc.example.net Message of the day");
    // Extra arguments for a text with fewer places are unused.
    EXPECT_EQ(rpl3(1438, "20", "x", "y"), ":Nick change too fast. Please wait 20 seconds.");
}

TEST_F(NumericTexts, ArgumentsAreTakenLiterally)
{
    // printf directives in an argument or in a custom text are just bytes.
    EXPECT_EQ(rpl1(1001, "%d%n%x"), ":Welcome to the Internet Relay Network %d%n%x");
    settext(1, "%d %s %n");
    EXPECT_EQ(rpl1(1001, "nick"), ":%d nick %n");
    EXPECT_EQ(rpl1(1001, ""), ":%d  %n");
}

TEST_F(NumericTexts, CustomTexts)
{
    // Without "%s": unchanged through every form.
    settext(251, "custom");
    EXPECT_EQ(rpl1(1251, "a"), ":custom");
    EXPECT_EQ(rpl2(1251, "a", "b"), ":custom");
    EXPECT_EQ(rpl3(1251, "a", "b", "c"), ":custom");

    // One "%s" through rpl2: only the first argument lands.
    settext(250, "count %s!");
    EXPECT_EQ(rpl2(1250, "A", "B"), ":count A!");

    // A "%s" inside the first argument is filled by the second.
    settext(265, "%s and %s");
    EXPECT_EQ(rpl2(1265, "x%sy", "B"), ":xBy and %s");

    // Back to the defaults.
    resetnumerictexts();
    EXPECT_EQ(rpl(1251), ":There are %s users and %s invisible on %s servers");
}

TEST_F(NumericTexts, KeepsAtMost512BytesAfterAPlace)
{
    settext(1, "%s" + std::string(600, 'x'));
    EXPECT_EQ(rpl1(1001, "N"), ":N" + std::string(512, 'x'));
}

}  // namespace
