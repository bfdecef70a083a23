#include "core/vdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/vconfig.h"

TEST(DnsServerSetting, LiteralEntriesAreTakenInTurnAndNamesNever)
{
    struct testcase {
        const char* setting;
        std::vector<std::string> cycle;  // the servers asked, in turn
    };
    const testcase cases[] = {
        {"", {""}},
        {"192.0.2.1", {"192.0.2.1"}},
        {"192.0.2.1,2001:db8::53", {"192.0.2.1", "2001:db8::53"}},
        {" 192.0.2.1 , dns.example.org  192.0.2.2", {"192.0.2.1", "192.0.2.2"}},
        {"dns.example.org", {""}},  // a name would block the loop for every client
    };
    for (const testcase& c : cases) {
        DNSserver = c.setting;
        const std::size_t n = c.cycle.size();
        // The turn may begin anywhere in the cycle; it then goes round it.
        const std::string first = nextdnsserver();
        const auto at = std::find(c.cycle.begin(), c.cycle.end(), first);
        ASSERT_NE(at, c.cycle.end()) << c.setting;
        const auto start = static_cast<std::size_t>(at - c.cycle.begin());
        for (std::size_t i = 1; i < 2 * n + 1; ++i) EXPECT_EQ(nextdnsserver(), c.cycle[(start + i) % n]) << c.setting;
    }
    DNSserver.clear();
}
