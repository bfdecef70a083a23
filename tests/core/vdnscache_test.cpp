#include "core/vdnscache.h"

#include <gtest/gtest.h>

#include "core/vircdunit.h"
#include "core/vtime.h"

namespace {

tbinip address(const char* text)
{
    tbinip a;
    strtobinip(text, a);
    return a;
}

class DnsCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        cleardnscache();
        unixtime = 1000000;
        tickcount = 0;
    }
    void TearDown() override { cleardnscache(); }
};

}  // namespace

TEST_F(DnsCache, AnEntryIsKeptAsFirstAdded)
{
    dnscacheadd(address("192.0.2.1"), "first.example.org");
    unixtime += 100;
    dnscacheadd(address("192.0.2.1"), "second.example.org");
    dnscacheadd(address("2001:db8::1"), "2001:db8::1");
    const tdnscache* e = dnscachefind(address("192.0.2.1"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->host, "first.example.org");
    EXPECT_EQ(e->expire, 1000000 + dnscachetime);
    EXPECT_EQ(dnscachefind(address("192.0.2.2")), nullptr);
    EXPECT_EQ(dnscachefind(address("2001:db8::1"))->host, "2001:db8::1");
}

TEST_F(DnsCache, EntriesExpireOnEverySixteenthTick)
{
    dnscacheadd(address("192.0.2.1"), "old.example.org");
    unixtime += 200;
    dnscacheadd(address("192.0.2.2"), "new.example.org");
    unixtime = 1000000 + dnscachetime;  // the first one's expiry
    tickcount = 15;
    dnscacheexpire();
    EXPECT_NE(dnscachefind(address("192.0.2.1")), nullptr);
    tickcount = 16;
    dnscacheexpire();
    EXPECT_EQ(dnscachefind(address("192.0.2.1")), nullptr);
    EXPECT_NE(dnscachefind(address("192.0.2.2")), nullptr);
}
