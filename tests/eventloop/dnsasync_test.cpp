/*
 * Tests for the asynchronous DNS lookup, each run against a fake DNS server on loopback that
 * answers every query with a prepared list of replies. The fixture builds a lookup aimed at that
 * server, and its completion event counts calls and stops the loop. run arms a failsafe, spins the
 * loop until the event stops it, and clears exitloop so a later run can start. The cases cover
 * address literals answered without any query, reverse and forward lookups, forged and malformed
 * replies, CNAME follow-ups, freeing a lookup inside its own event, and the choice of name server.
 */
#include "eventloop/dnsasync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/eventloop/dnstestpackets.h"
#include "tests/eventloop/fakedns.h"
#include "tests/eventloop/looptestfixture.h"

using namespace dnstest;

namespace {

// A reply to query holding records (their owner: the question's name).
std::string replyto(const std::string& query, uint16_t type, const std::string& data)
{
    reply r;
    r.id = queryid(query);
    // A query is a 12-byte header, the name, then a 2-byte type and a 2-byte class. That is why
    // the name is everything between offset 12 and the last four bytes.
    r.qname = query.substr(12, query.size() - 16);
    r.qtype = static_cast<uint16_t>((static_cast<uint8_t>(query[query.size() - 4]) << 8) |
                                    static_cast<uint8_t>(query[query.size() - 3]));
    // The answer's owner is a compression pointer back to the question name, so the name is not
    // repeated.
    r.answers.push_back({pointer(questionoffset), type, data});
    return r.bytes();
}

tbinip address(const char* text)
{
    tbinip a;
    strtobinip(text, a);
    return a;
}

class DnsAsync : public looptestfixture {
protected:
    // A lookup against server, counting its events.
    std::unique_ptr<tdnsasync> lookup(const fakedns& server)
    {
        auto l = std::make_unique<tdnsasync>();
        l->dnsserver = "127.0.0.1";
        l->dnsport = std::to_string(server.port());
        l->onrequestdone = [this](tdnsasync*, uint16_t) {
            ++events;
            stoploop();
        };
        return l;
    }

    // The default limit is 2000 ms for the failsafe.
    void run(int ms = 2000)
    {
        failsafe(ms);
        runloop();
        exitloop = false;
    }

    int events = 0;
};

}  // namespace

TEST_F(DnsAsync, ALiteralIsTheResultAtOnceWithoutAQuery)
{
    fakedns server("127.0.0.1", 0, [](const std::string&) { return std::vector<fakereply>{}; });
    auto l = lookup(server);
    l->forwardlookup("127.0.0.1");
    EXPECT_EQ(events, 1);  // before the call returned
    EXPECT_EQ(l->resultbin().family, 2);
    EXPECT_EQ(l->resultstr(), "127.0.0.1");
    EXPECT_FALSE(l->sockopen);
    EXPECT_TRUE(server.queries().empty());
}

TEST_F(DnsAsync, AReverseLookupGivesTheName)
{
    fakedns server("127.0.0.1", 0, [](const std::string& q) {
        return std::vector<fakereply>{{replyto(q, dnstypeptr, wirename("host.example.org"))}};
    });
    auto l = lookup(server);
    l->reverselookup(address("192.0.2.7"));
    run();
    ASSERT_EQ(events, 1);
    EXPECT_EQ(l->resultstr(), "host.example.org");
    EXPECT_EQ(l->resultbin().family, 0);
    ASSERT_EQ(server.queries().size(), 1u);
    // The address octets are reversed under in-addr.arpa, followed by type 12 (PTR) and class 1
    // (IN).
    EXPECT_EQ(question(server.queries()[0]), wirename("7.2.0.192.in-addr.arpa") + be16(12) + be16(1));
}

TEST_F(DnsAsync, OnlyTheServersPortAndTheQueryIdAreBelieved)
{
    // A forged answer from another port and one with another ID come first.
    fakedns server("127.0.0.1", 0, [](const std::string& q) {
        std::string wrongid = replyto(q, dnstypeaaaa, std::string(15, '\0') + '\x66');
        // Flipping the low bit of byte 1 changes the query ID, so this reply no longer matches the
        // query.
        wrongid[1] = static_cast<char>(wrongid[1] ^ 1);
        return std::vector<fakereply>{
            {replyto(q, dnstypeaaaa, std::string(15, '\0') + '\x66'), true},
            {wrongid},
            {replyto(q, dnstypeaaaa, std::string(15, '\0') + '\x01')},
        };
    });
    auto l = lookup(server);
    l->forwardfamily = 10;
    l->forwardlookup("v6.example.org");
    run();
    ASSERT_EQ(events, 1);
    EXPECT_EQ(l->resultstr(), "::1");
}

TEST_F(DnsAsync, AMalformedReplyEndsWithoutAResult)
{
    fakedns server("127.0.0.1", 0, [](const std::string& q) {
        std::string r = replyto(q, dnstypea, address4(192, 0, 2, 1));
        // Header bytes 6 and 7 hold the answer count, so the count becomes 21 while only one
        // answer follows.
        r[7] = 21;  // an answer count past the limit
        return std::vector<fakereply>{{r}};
    });
    auto l = lookup(server);
    l->forwardfamily = 2;
    l->forwardlookup("irc.example.org");
    run();
    ASSERT_EQ(events, 1);
    EXPECT_EQ(l->resultstr(), "");
    EXPECT_EQ(l->resultbin().family, 0);
}

TEST_F(DnsAsync, FollowUpQueriesUseTheSameServerAndSocket)
{
    fakedns server("127.0.0.1", 0, [](const std::string& q) {
        // The first name gets only a CNAME. Any later query gets an A record.
        if (question(q) == wirename("www.example.org") + be16(1) + be16(1))
            return std::vector<fakereply>{{replyto(q, dnstypecname, wirename("web.example.org"))}};
        return std::vector<fakereply>{{replyto(q, dnstypea, address4(192, 0, 2, 44))}};
    });
    auto l = lookup(server);
    l->forwardfamily = 2;
    l->forwardlookup("www.example.org");
    run();
    ASSERT_EQ(events, 1);
    EXPECT_EQ(l->resultstr(), "192.0.2.44");
    ASSERT_EQ(server.queries().size(), 2u);
    // The second query asks for the CNAME target with the same type and class.
    EXPECT_EQ(question(server.queries()[1]), wirename("web.example.org") + be16(1) + be16(1));
}

TEST_F(DnsAsync, AnOwnerMayFreeTheLookupInsideItsEvent)
{
    fakedns server("127.0.0.1", 0, [](const std::string& q) {
        return std::vector<fakereply>{{replyto(q, dnstypeptr, wirename("host.example.org"))}};
    });
    // The lookup is released from its unique_ptr because its own event frees it with freelater.
    auto* l = lookup(server).release();
    std::string seen;
    l->onrequestdone = [this, &seen](tdnsasync* sender, uint16_t) {
        ++events;
        seen = sender->resultstr();
        sender->freelater();
        stoploop();
    };
    l->reverselookup(address("192.0.2.7"));
    run();
    EXPECT_EQ(events, 1);
    EXPECT_EQ(seen, "host.example.org");
}

TEST_F(DnsAsync, AForwardLookupOfALiteralMayStartInsideTheReverseEvent)
{
    // The PTR answer is an address literal: the forward event fires inside
    // the reverse one, and the owner frees the lookup there.
    fakedns server("127.0.0.1", 0, [](const std::string& q) {
        return std::vector<fakereply>{{replyto(q, dnstypeptr, wirename("192.0.2.99"))}};
    });
    auto* l = lookup(server).release();
    std::vector<std::string> results;
    l->onrequestdone = [this, &results](tdnsasync* sender, uint16_t) {
        results.push_back(sender->resultstr());
        if (results.size() == 1) {
            // This starts a new lookup inside the current event. Because the PTR result is a
            // literal, the second event fires before this call returns.
            sender->forwardlookup(sender->resultstr());
        } else {
            sender->freelater();
            stoploop();
        }
    };
    l->reverselookup(address("192.0.2.7"));
    run();
    EXPECT_EQ(results, (std::vector<std::string>{"192.0.2.99", "192.0.2.99"}));
}

TEST_F(DnsAsync, WithoutAServerSettingTheSystemServersAreTakenInTurn)
{
    fakedns first("127.0.0.1", 0, [](const std::string& q) {
        return std::vector<fakereply>{{replyto(q, dnstypeptr, wirename("one.example.org"))}};
    });
    fakedns second("127.0.0.2", first.port(), [](const std::string& q) {
        return std::vector<fakereply>{{replyto(q, dnstypeptr, wirename("two.example.org"))}};
    });
    // Both fake servers share one port on different loopback addresses, so only the address shows
    // which one answered.
    nameservers = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
    // Resetting the turn makes the first lookup go to 127.0.0.1.
    nextnameserver = 0;
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        auto l = lookup(first);
        // An empty server setting makes the lookup take the next entry from the shared list.
        l->dnsserver.clear();
        l->reverselookup(address("192.0.2.7"));
        run();
        names.push_back(l->resultstr());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one.example.org", "two.example.org"}));
    // The shared list is cleared so later tests do not inherit it.
    clearnameservers();
}

TEST_F(DnsAsync, NoNameServerAtAllRaisesToTheCaller)
{
    // An empty list means no server can be chosen. The lookup throws, and no event fires.
    nameservers = std::make_unique<std::vector<std::string>>();
    tdnsasync l;
    l.onrequestdone = [this](tdnsasync*, uint16_t) { ++events; };
    EXPECT_THROW(l.reverselookup(address("192.0.2.7")), std::runtime_error);
    EXPECT_EQ(events, 0);
    clearnameservers();
}

TEST_F(DnsAsync, ANameAsServerIsNeverLookedUp)
{
    // It would block the loop: the lookup stays pending for its owner's limit.
    testing::internal::CaptureStdout();
    tdnsasync l;
    l.dnsserver = "dns.example.org";
    l.onrequestdone = [this](tdnsasync*, uint16_t) { ++events; };
    l.reverselookup(address("192.0.2.7"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "exception unable to resolve address: dns.example.org\n");
    // No socket is opened, and no event fires, so the lookup stays pending.
    EXPECT_FALSE(l.sockopen);
    EXPECT_EQ(events, 0);
}
