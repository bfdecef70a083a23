// RPING and RPONG on a small network: this server (AB) with hub.test (AC)
// and other.test (AD) linked to it, leaf.test (AE) behind hub.test; an
// operator here and one on hub.test. Every line form, the relays and the
// operator's errors.
#include "commands/server/v_rping.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

constexpr std::int32_t rowrping = 72;
constexpr std::int32_t rowrpong = 73;

}  // namespace

class RpingTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        alice = local("alice");
        alice->modes = umodeo;
        other = link("other.test", 3, 2);
        hub = link("hub.test", 2, 1);
        leaf = tuser::create();
        leaf->setnick("leaf.test");
        leaf->route = hub;
        newserver(leaf, 4, 4095, hub->server)->slot = 1;
        carol = remote("carol", hub, 1);
        carol->modes = umodeo;
        drain();
    }

    void rping(const std::vector<std::string>& words) { runcommand(cmdrping, rowrping, alice, alice, words); }

    static void expectmatch(const lines_t& got, const std::string& pattern)
    {
        ASSERT_EQ(got.size(), 1u) << pattern;
        EXPECT_TRUE(std::regex_match(got[0], std::regex(pattern))) << got[0] << " !~ " << pattern;
    }

    tuser* alice = nullptr;
    tuser* other = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* carol = nullptr;
};

TEST_F(RpingTest, AnOperatorStartsPingsAndRequests)
{
    rping({"hub.test"});
    expectmatch(lines(hub), R"(AB RI AC ABAAB \d{10} \d{1,6} :none)");
    rping({"carol", "notaserver"});  // a nick stands for its server; the word is the comment
    expectmatch(lines(hub), R"(AB RI AC ABAAB \d{10} \d{1,6} :notaserver)");
    rping({"other.test", "irc.test.net"});
    expectmatch(lines(other), R"(AB RI AD ABAAB \d{10} \d{1,6} :none)");
    // Another start server gets the request, the target as given.
    rping({"other.test", "leaf.test", "from the leaf"});
    EXPECT_EQ(lines(hub), lines_t{"ABAAB RI other.test AE :from the leaf"});
    rping({"oth*", "leaf.test"});
    EXPECT_EQ(lines(hub), lines_t{"ABAAB RI oth* AE :none"});
    EXPECT_EQ(lines(alice), lines_t{});
}

TEST_F(RpingTest, OnlyTheOperatorSeesErrors)
{
    struct tcase {
        std::vector<std::string> words;
        lines_t expected;
    };
    const std::vector<tcase> cases = {
        {{}, {":irc.test.net 461 alice RPING :Not enough parameters"}},
        {{""}, {":irc.test.net 461 alice RPING :Not enough parameters"}},
        {{"nowhere"}, {":irc.test.net 402 alice nowhere :No such server"}},
        {{"hub.test", "nowhere", "c"}, {":irc.test.net 402 alice nowhere :No such server"}},
        {{"irc.test.net"}, {":irc.test.net NOTICE alice :trying to ping myself"}},
        {{"irc.test.net", "some comment"}, {":irc.test.net NOTICE alice :trying to ping myself"}},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.words.empty() ? std::string("(none)") : t.words[0]);
        rping(t.words);
        EXPECT_EQ(lines(alice), t.expected);
        EXPECT_EQ(lines(hub), lines_t{});
        EXPECT_EQ(lines(other), lines_t{});
    }
    // A request relayed by a server that names nothing known is dropped.
    runcommand(cmdrping, rowrping, hub, carol, {"nowhere", "AB", "x"});
    runcommand(cmdrping, rowrping, hub, carol, {"hub.test", "AZ", "x"});
    EXPECT_EQ(lines(hub), lines_t{});
    EXPECT_EQ(lines(carol), lines_t{});
}

TEST_F(RpingTest, ServersAnswerRelayAndReport)
{
    // A request from an operator of hub.test with this server as start.
    runcommand(cmdrping, rowrping, hub, carol, {"other.test", "AB", "hello"});
    expectmatch(lines(other), R"(AB RI AD ACAAB \d{10} \d{1,6} :hello)");

    // A ping aimed here is answered toward its start server.
    runcommand(cmdrping, rowrping, hub, hub, {"AB", "ACAAB", "1700000000", "250000", "c"});
    EXPECT_EQ(lines(hub), lines_t{"AB RO hub.test ACAAB 1700000000 250000 :c"});
    // A ping for another server goes on unchanged.
    runcommand(cmdrping, rowrping, hub, hub, {"AD", "ACAAB", "1700000000", "250000", "c d"});
    EXPECT_EQ(lines(other), lines_t{"AC RI AD ACAAB 1700000000 250000 :c d"});
    runcommand(cmdrping, rowrping, hub, hub, {"AZ", "ACAAB", "1", "2", "c"});
    EXPECT_EQ(lines(other), lines_t{});

    // An answer for a start server elsewhere is relayed toward it by name.
    runcommand(cmdrpong, rowrpong, other, other, {"hub.test", "ACAAB", "1", "2", "c"});
    EXPECT_EQ(lines(hub), lines_t{"AD RO hub.test ACAAB 1 2 :c"});

    // An answer here becomes the result: the client form for alice, a
    // result line toward carol.
    const double now = unixtimefloat();
    const auto s = static_cast<std::int64_t>(now);
    const auto us = static_cast<std::int64_t>((now - static_cast<double>(s)) * 1000000.0);
    runcommand(cmdrpong, rowrpong, other, other, {"irc.test.net", "ABAAB", inttostr(s - 2), inttostr(us), "none"});
    expectmatch(lines(alice), R"(:irc.test.net RPONG alice other.test 20\d\d :none)");
    runcommand(cmdrpong, rowrpong, other, other, {"irc.test.net", "ACAAB", "x", "0", "none"});
    EXPECT_EQ(lines(hub), lines_t{"AB RO ACAAB other.test 0 :none"});

    // A result from another start server reaches alice in the client form.
    runcommand(cmdrpong, rowrpong, hub, hub, {"ABAAB", "leaf.test", "42", "c"});
    EXPECT_EQ(lines(alice), lines_t{":hub.test RPONG alice leaf.test 42 :c"});
    // Too short, or naming nobody: dropped.
    runcommand(cmdrpong, rowrpong, hub, hub, {"ABAAB", "leaf.test", "42"});
    runcommand(cmdrpong, rowrpong, hub, hub, {"ABAAZ", "leaf.test", "42", "c"});
    runcommand(cmdrpong, rowrpong, other, other, {"nowhere", "ABAAB", "1", "2", "c"});
    EXPECT_EQ(lines(alice), lines_t{});
    EXPECT_EQ(lines(hub), lines_t{});
}

TEST_F(RpingTest, MillisecondsFromTheStamp)
{
    struct tcase {
        std::string seconds;
        std::string micro;
        double now;
        std::string expected;
    };
    const std::vector<tcase> cases = {
        {"1700000000", "250000", 1700000001.0, "750"},
        {"1700000000", "0", 1700000000.0005, "0"},
        {"1700000000", "", 1700000001.0, "0"},
        {"17x", "0", 1700000001.0, "0"},
        {"99999999999999999999", "0", 1700000001.0, "0"},
        {"-9223372036854775807", "0", 1700000001.0, "0"},
        // Stamps at the ends of 64 bits: the difference is refused, not cast.
        {"9223372036854775807", "9223372036854775807", 1700000001.0, "0"},
        {"-9223372036854775808", "-9223372036854775808", 1700000001.0, "0"},
        {"1700000000", "99999999999999999999", 1700000001.0, "0"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.seconds + " " + t.micro);
        EXPECT_EQ(rpingmilliseconds(t.seconds, t.micro, t.now), t.expected);
    }
}
