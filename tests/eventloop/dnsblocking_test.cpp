#include "eventloop/dnsblocking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "tests/eventloop/dnstestpackets.h"
#include "tests/eventloop/fakedns.h"

using namespace dnstest;

namespace {

// Moves this test process into a network namespace of its own with its
// loopback up, so that port 53 on 127.0.0.1 is the test's. False when the
// system does not allow it (not root, no namespaces).
bool privateloopback()
{
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags |= IFF_UP) &&
                    ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) ::close(fd);
    return up;
}

std::string answerA(const std::string& query, const std::string& address)
{
    reply r;
    r.id = queryid(query);
    r.qname = query.substr(12, query.size() - 16);
    r.qtype = 1;
    r.answers.push_back({pointer(questionoffset), dnstypea, address});
    return r.bytes();
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class DnsBlocking : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateloopback()) GTEST_SKIP() << "no private network namespace (needs root)";
    }
    void TearDown() override { clearnameservers(); }

    void servers(std::vector<std::string> list)
    {
        nameservers = std::make_unique<std::vector<std::string>>(std::move(list));
        nextnameserver = 0;
    }
};

}  // namespace

TEST(DnsBlockingLiteral, ALiteralNeedsNoNameServer)
{
    nameservers = std::make_unique<std::vector<std::string>>();  // none: asking would raise
    tbinip a;
    forwardlookupblocking("127.0.0.1", 10, a);
    EXPECT_EQ(binipstr(a), "127.0.0.1");
    forwardlookupblocking("::1", 10, a);
    EXPECT_EQ(binipstr(a), "::1");
    EXPECT_THROW(forwardlookupblocking("irc.example.org", 1, a), std::runtime_error);
    clearnameservers();
}

TEST_F(DnsBlocking, ANameResolvesAfterTheFirstServerStaysSilent)
{
    fakedns server("127.0.0.1", 53,
                   [](const std::string& q) { return std::vector<fakereply>{{answerA(q, address4(192, 0, 2, 80))}}; });
    servers({"127.0.0.9", "127.0.0.1"});  // nothing answers on the first
    const auto start = std::chrono::steady_clock::now();
    tbinip a;
    forwardlookupblocking("irc.example.org", 10, a);
    EXPECT_EQ(binipstr(a), "192.0.2.80");
    EXPECT_GE(seconds(start), 0.25);
    EXPECT_LT(seconds(start), 2);
}

TEST_F(DnsBlocking, NoAnswerInTimeGivesNoAddress)
{
    servers({"127.0.0.1"});
    const auto start = std::chrono::steady_clock::now();
    tbinip a;
    forwardlookupblocking("irc.example.org", 1, a);
    EXPECT_EQ(a.family, 0);
    EXPECT_GE(seconds(start), 0.95);
    EXPECT_LT(seconds(start), 2);
}

TEST_F(DnsBlocking, ForgedAndStaleRepliesAreRefused)
{
    // From another port, and with another ID: neither counts; the query is
    // sent again (to the same server here) on every lapse.
    fakedns server("127.0.0.1", 53, [](const std::string& q) {
        std::string wrongid = answerA(q, address4(192, 0, 2, 66));
        wrongid[0] = static_cast<char>(wrongid[0] ^ 0x40);
        return std::vector<fakereply>{{answerA(q, address4(192, 0, 2, 66)), true}, {wrongid}};
    });
    servers({"127.0.0.1"});
    tbinip a;
    forwardlookupblocking("irc.example.org", 1, a);
    EXPECT_EQ(a.family, 0);
    const std::vector<std::string> queries = server.queries();
    ASSERT_GE(queries.size(), 3u);
    // Every resend is the same query, not a reply taken for one.
    for (const std::string& q : queries) EXPECT_EQ(q, queries[0]);
}

TEST_F(DnsBlocking, AnIpv6NameServerLineSendsToTheAnyAddress)
{
    // 0.0.0.0 reaches this host's own loopback server.
    fakedns server("127.0.0.1", 53,
                   [](const std::string& q) { return std::vector<fakereply>{{answerA(q, address4(192, 0, 2, 81))}}; });
    servers({"::1"});
    tbinip a;
    forwardlookupblocking("irc.example.org", 1, a);
    EXPECT_FALSE(server.queries().empty());
}

namespace {

const char* const hoststext =
    "# The hosts file of a test machine\n"
    "127.0.0.1\tlocalhost\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "192.0.2.10  irc.example.org irc   # the hub\n"
    "2001:db8::20 v6only.example.org\n"
    "2001:db8::21 both.example.org\n"
    "192.0.2.21 both.example.org\n"
    "#192.0.2.99 commented.example.org\n"
    "not-an-address broken.example.org\n"
    "192.0.2.30 Mixed.Example.ORG\r\n"
    "192.0.2.40 irc.example.org\n"
    "   \n"
    "192.0.2.50";  // no line end, no name

struct hostscase {
    const char* name;
    const char* expected;  // empty: not found
};

}  // namespace

TEST(DnsBlockingHosts, HostsFileLinesAreRead)
{
    const hostscase cases[] = {
        {"localhost", "127.0.0.1"},           // IPv4 before the IPv6 line
        {"ip6-localhost", "::1"},             // an alias
        {"irc", "192.0.2.10"},                // an alias before a comment
        {"irc.example.org", "192.0.2.10"},    // the first line naming it
        {"IRC.Example.Org", "192.0.2.10"},    // names are not case-sensitive
        {"mixed.example.org", "192.0.2.30"},  // nor in the file; CR LF ends
        {"v6only.example.org", "2001:db8::20"},
        {"both.example.org", "192.0.2.21"},  // IPv4 first, as the name servers are asked
        {"commented.example.org", ""},
        {"broken.example.org", ""},
        {"the", ""},  // words of a comment are no names
        {"192.0.2.50", ""},
        {"irc.example", ""},
        {"", ""},
    };
    for (const hostscase& c : cases) {
        tbinip a;
        const bool found = hostslookup(hoststext, c.name, a);
        EXPECT_EQ(found, *c.expected != 0) << c.name;
        EXPECT_EQ(binipstr(a), c.expected) << c.name;
    }
}

TEST(DnsBlockingHosts, ConfiguredNamesNeedNoNameServer)
{
    char path[] = "/tmp/dnsblocking-hosts-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << hoststext;
    nameservers = std::make_unique<std::vector<std::string>>();  // none: asking would raise

    tbinip a;
    forwardlookupblocking("irc.example.org", 1, a, path);
    EXPECT_EQ(binipstr(a), "192.0.2.10");
    forwardlookupblocking("v6only.example.org", 1, a, path);
    EXPECT_EQ(binipstr(a), "2001:db8::20");
    // A hosts file without localhost, or none at all: localhost is still known.
    std::ofstream(path) << "192.0.2.10 irc.example.org\n";
    forwardlookupblocking("LocalHost", 1, a, path);
    EXPECT_EQ(binipstr(a), "127.0.0.1");
    forwardlookupblocking("localhost", 1, a, "/nonexistent/hosts");
    EXPECT_EQ(binipstr(a), "127.0.0.1");
    // The hosts file's own address for localhost wins.
    std::ofstream(path) << "::1 localhost\n";
    forwardlookupblocking("localhost", 1, a, path);
    EXPECT_EQ(binipstr(a), "::1");
    // Other names go on to the name servers.
    EXPECT_THROW(forwardlookupblocking("v6only.example.org", 1, a, path), std::runtime_error);

    std::remove(path);
    clearnameservers();
}
