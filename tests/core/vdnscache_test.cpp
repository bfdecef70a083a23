/*
 * Tests of the reverse-DNS cache. The first name added for an address is kept and later adds for
 * it are ignored. An entry is dropped only when the expiry pass runs on a tick it treats as due
 * and the time has reached that entry's expiry. Addresses that an unkeyed hash would put in one
 * bucket still spread over the grown table. Each test starts from an empty cache with unixtime and
 * tickcount set directly.
 */
#include "core/vdnscache.h"

#include <gtest/gtest.h>

#include "core/vircdunit.h"
#include "core/vtime.h"
#include "tests/core/crowdedaddresses.h"

namespace {

// The parse result is ignored, so each text passed here must be a valid address literal.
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
        // The cache is emptied and the clock pinned, so an entry added at once expires at exactly
        // 1000000 plus dnscachetime.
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
    // The expiry comes from the first add at 1000000, not from the ignored add at 1000100.
    EXPECT_EQ(e->expire, 1000000 + dnscachetime);
    EXPECT_EQ(dnscachefind(address("192.0.2.2")), nullptr);
    EXPECT_EQ(dnscachefind(address("2001:db8::1"))->host, "2001:db8::1");
}

TEST_F(DnsCache, EntriesExpireOnEverySixteenthTick)
{
    dnscacheadd(address("192.0.2.1"), "old.example.org");
    unixtime += 200;
    dnscacheadd(address("192.0.2.2"), "new.example.org");
    // The first entry is due at exactly this time; the second, added 200 seconds later, is not yet
    // due.
    unixtime = 1000000 + dnscachetime;  // the first one's expiry
    // Tick 15 is not a purge tick, so the due entry survives; the same call at tick 16 removes it.
    tickcount = 15;
    dnscacheexpire();
    EXPECT_NE(dnscachefind(address("192.0.2.1")), nullptr);
    tickcount = 16;
    dnscacheexpire();
    EXPECT_EQ(dnscachefind(address("192.0.2.1")), nullptr);
    EXPECT_NE(dnscachefind(address("192.0.2.2")), nullptr);
}

class DnsCacheCrowd : public DnsCache, public ::testing::WithParamInterface<tcrowdform> {};

TEST_P(DnsCacheCrowd, AddressesOfOneUnkeyedBucketSpreadOverTheTable)
{
    const std::vector<tbinip> crowd = crowdof(GetParam());
    // This confirms the crowd really shares one bucket without the key, so the chain bound below
    // shows that keyed growth spread it.
    ASSERT_TRUE(oneunkeyedbucket(crowd));
    for (const tbinip& a : crowd) dnscacheadd(a, binipstr(a));
    // The buckets grew with the entries and hold about one each.
    EXPECT_LE(dnscachelongestchain(), 16u);
    for (const tbinip& a : crowd) {
        const tdnscache* e = dnscachefind(a);
        ASSERT_NE(e, nullptr) << binipstr(a);
        ASSERT_EQ(e->host, binipstr(a));
    }

    // Every one of them expires, wherever the growth refiled it.
    unixtime += dnscachetime;
    tickcount = 16;
    dnscacheexpire();
    // A longest chain of zero means the expiry pass emptied every bucket.
    EXPECT_EQ(dnscachelongestchain(), 0u);
    EXPECT_EQ(dnscachefind(crowd[0]), nullptr);
    dnscacheadd(crowd[0], "again.example.org");
    EXPECT_EQ(dnscachefind(crowd[0])->host, "again.example.org");
}

INSTANTIATE_TEST_SUITE_P(Forms, DnsCacheCrowd, ::testing::ValuesIn(crowdforms),
                         [](const auto& info) { return std::string(info.param.name); });
