/*
 * Tests the DNS protocol layer: building queries, decoding names from packets, turning replies
 * into results, and the name server list. A lookup is a tdnsstate set up by dnssetforward or
 * dnssetreverse; a first dnsprocess call builds the query and asks for dnssend, and deliver then
 * hands it a crafted reply and calls dnsprocess again. The outcome is read from resultaction,
 * resultaddr, resultname, retries and the global dnslasterror. Replies come from the shared packet
 * builders, so each malformed case is a small edit of a good reply. The name server tests set the
 * global nameservers and nextnameserver directly.
 */
#include "eventloop/dnsproto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "tests/eventloop/dnstestpackets.h"

using namespace dnstest;

namespace {

std::string querybytes(const tdnsstate& s)
{
    // Only the first querylen bytes are the query; the rest of the buffer is not compared.
    return std::string(reinterpret_cast<const char*>(s.query.data()), static_cast<std::size_t>(s.querylen));
}

// Hands the state a received reply and takes one step.
void deliver(tdnsstate& s, const std::string& bytes)
{
    // Zeroing first means bytes from an earlier, longer delivery do not remain after the new
    // packetlen.
    s.packet.fill(0);
    // A reply longer than the packet buffer is cut to the buffer's size here rather than refused.
    const std::size_t n = std::min(bytes.size(), s.packet.size());
    std::memcpy(s.packet.data(), bytes.data(), n);
    s.packetlen = static_cast<int32_t>(n);
    s.received = true;
    dnsprocess(s);
}

// A forward lookup of name with its first query built.
tdnsstate forward(const std::string& name, int32_t family)
{
    tdnsstate s;
    // Family 0 lets the lookup fall back to AAAA when the A query gives nothing; these tests use 2
    // for a lookup that takes IPv4 only.
    dnssetforward(name, s, family);
    dnsprocess(s);
    return s;
}

// A reply that matches the state's current question (same ID, wire-form name and type) but has no
// records yet; tests add records or change fields to make it wrong.
reply answer(const tdnsstate& s)
{
    reply r;
    r.id = s.id;
    r.qname = wirename(s.queryname);
    r.qtype = s.querytype;
    return r;
}

// A failed lookup still finishes (dnsdone), but with no address (family 0) and no name.
void expectfailed(const tdnsstate& s)
{
    EXPECT_EQ(s.resultaction, dnsdone);
    EXPECT_EQ(s.resultaddr.family, 0);
    EXPECT_EQ(s.resultname, "");
}

}  // namespace

// ---- Queries -----------------------------------------------------------------

TEST(DnsQuery, HeaderQuestionAndLength)
{
    tdnspacket p;
    const int32_t len = dnsmakequery("irc.example.org", p, dnstypeaaaa);
    const std::string bytes(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(len));
    // 33 bytes: the 12-byte header, the 17-byte wire name (3 length bytes, 13 characters, the
    // closing zero) and 4 bytes of type and class.
    EXPECT_EQ(len, 17 + 16);
    // substr(2) skips the random ID. Flags 0x0100 set recursion desired; then one question and no
    // other records; type 28 is AAAA and class 1 is IN.
    EXPECT_EQ(bytes.substr(2),
              be16(0x0100) + be16(1) + be16(0) + be16(0) + be16(0) + wirename("irc.example.org") + be16(28) + be16(1));
}

TEST(DnsQuery, NamesThatCannotBeAsked)
{
    tdnspacket p;
    EXPECT_EQ(dnsmakequery("", p, 1), 0);
    EXPECT_EQ(dnsmakequery("a..b", p, 1), 0);
    EXPECT_EQ(dnsmakequery(".a", p, 1), 0);
    // A label is limited to 63 bytes, so 64 x's are refused while 63 fit.
    EXPECT_EQ(dnsmakequery(std::string(64, 'x') + ".org", p, 1), 0);
    // 85 = 16 bytes of header, type and class, plus a 69-byte name: 1+63 for the long label, 1+3
    // for "org" and the closing zero.
    EXPECT_EQ(dnsmakequery(std::string(63, 'x') + ".org", p, 1), 17 + 68);
    EXPECT_EQ(dnsmakequery(".", p, 1), 17);  // the root: a single zero byte

    tdnsstate s;
    // The same bad name through the state machine: the build fails in the first dnsprocess call
    // and the lookup ends at once.
    dnssetforward("a..b", s, 0);
    dnsprocess(s);
    expectfailed(s);
    EXPECT_EQ(dnslasterror, "building request packet failed");
}

TEST(DnsQuery, LongNamesAreCutTo127Characters)
{
    std::string name;
    while (name.size() < 130) name += "abcdefghi.";
    // 130 characters made of "abcdefghi." repeated, so the cut at 127 falls inside a label.
    name.resize(130);
    tdnspacket p;
    const int32_t len = dnsmakequery(name, p, 1);
    ASSERT_GT(len, 0);
    int32_t used;
    // Offset 12 is where the question name starts, right after the header.
    EXPECT_EQ(dnsdecodename(p.data(), len, 12, used), name.substr(0, 127));
}

TEST(DnsQuery, IdsComeFromTheRandomSource)
{
    std::set<uint16_t> ids;
    for (int i = 0; i < 20; ++i) {
        tdnsstate s = forward("example.org", 0);
        // The ID is stored in the first two query bytes, high byte first.
        EXPECT_EQ(s.id, (s.query[0] << 8) | s.query[1]);
        ids.insert(s.id);
    }
    // Twenty IDs with more than 15 distinct values: a few collisions are allowed, but a constant
    // ID fails.
    EXPECT_GT(ids.size(), 15u);
}

TEST(DnsQuery, ReverseNames)
{
    tbinip a;
    ASSERT_TRUE(strtobinip("1.2.3.4", a));
    // IPv4: the four bytes in reverse order, under in-addr.arpa.
    EXPECT_EQ(dnsmakereverse(a), "4.3.2.1.in-addr.arpa");
    ASSERT_TRUE(strtobinip("::1", a));
    std::string want = "1.";
    // IPv6: all 32 nibbles in reverse order, lowest first, under ip6.arpa; for ::1 that is "1."
    // and then 31 "0." labels.
    for (int i = 0; i < 31; ++i) want += "0.";
    EXPECT_EQ(dnsmakereverse(a), want + "ip6.arpa");
    ASSERT_TRUE(strtobinip("2001:db8::abcd", a));
    // The address ends in bytes ab cd, so the name begins with their nibbles reversed: d, c, b, a.
    EXPECT_EQ(dnsmakereverse(a).substr(0, 8), "d.c.b.a.");
    // An empty address (family 0) gives an empty name.
    EXPECT_EQ(dnsmakereverse(tbinip{}), "");
}

// ---- Names in replies ----------------------------------------------------------

TEST(DnsDecode, MalformedNamesEndTheDecoding)
{
    struct testcase {
        const char* what;
        std::string bytes;
        int32_t start;
        const char* error;
    };
    const std::string pad(12, '\0');
    // Each case decodes from its start offset past a zeroed 12-byte header, and must give an empty
    // name with exactly this error text. In the loop case, offset 12 holds a pointer to 14 and 14
    // one back to 12. A lone 0xc0 is a pointer without its second byte. 0x41 has top bits 01,
    // which are neither a label length (00) nor a pointer (11).
    const testcase cases[] = {
        {"pointer to itself", pad + pointer(12), 12, "decoding name: max recursion"},
        {"two pointers in a loop", pad + pointer(14) + pointer(12), 12, "decoding name: max recursion"},
        {"pointer past the end", pad + pointer(400), 12, "decoding name: got out of range1"},
        {"pointer cut short", pad + "\xc0", 12, "decoding name: got out of range3"},
        {"label past the end",
         pad + "\x05"
               "abc",
         12, "decoding name: got out of range2"},
        {"no closing zero",
         pad + "\x03"
               "abc",
         12, "decoding name: got out of range1"},
        {"reserved label bits",
         pad + "\x41"
               "abc",
         12, "decoding name: read invalid char"},
        {"start past the end", pad + wirename("a"), 40, "decoding name: got out of range1"},
        {"negative start", pad + wirename("a"), -1, "decoding name: got out of range1"},
    };
    for (const testcase& c : cases) {
        int32_t used = -1;
        // Cleared so that a message left by an earlier case cannot make this one pass.
        dnslasterror.clear();
        const std::string name = dnsdecodename(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                               static_cast<int32_t>(c.bytes.size()), c.start, used);
        EXPECT_EQ(name, "") << c.what;
        EXPECT_EQ(dnslasterror, c.error) << c.what;
    }
}

TEST(DnsDecode, LabelsPointersAndTheRoot)
{
    // Layout: header; "example.org" at 12, 13 bytes long, ending at 25; at 25 the label "irc"
    // followed by a pointer to 12; then a single zero byte, the root.
    const std::string bytes = std::string(12, '\0') + wirename("example.org") +
                              "\x03"
                              "irc" +
                              pointer(12) + std::string(1, '\0');
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto len = static_cast<int32_t>(bytes.size());
    int32_t used;
    EXPECT_EQ(dnsdecodename(p, len, 12, used), "example.org");
    EXPECT_EQ(used, 13);
    EXPECT_EQ(dnsdecodename(p, len, 25, used), "irc.example.org");
    // used counts only the bytes at the start position: 4 for "irc" and 2 for the pointer, not the
    // 13 bytes reached through it.
    EXPECT_EQ(used, 6);  // the label and the pointer
    EXPECT_EQ(dnsdecodename(p, len, len - 1, used), ".");
    EXPECT_EQ(used, 1);
}

TEST(DnsDecode, AChainOfElevenPointersIsTheLimit)
{
    // Each pointer leads to the next one; the last leads to a name.
    auto chain = [](int pointers) {
        std::string b(12, '\0');
        // Pointer i sits at 12 + 2i and points 2 bytes on; for 11 pointers the last one, at 32,
        // points to 34, where "x" is written.
        for (int i = 0; i < pointers; ++i) b += pointer(static_cast<uint16_t>(12 + 2 * (i + 1)));
        return b + wirename("x");
    };
    for (int n : {11, 12}) {
        const std::string b = chain(n);
        int32_t used;
        const std::string name =
            dnsdecodename(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int32_t>(b.size()), 12, used);
        // Eleven pointers are followed; a twelfth ends the decoding with no name.
        EXPECT_EQ(name, n == 11 ? "x" : "") << n;
    }
}

// ---- Replies --------------------------------------------------------------------

TEST(DnsReply, PtrAnswer)
{
    tdnsstate s;
    tbinip a;
    ASSERT_TRUE(strtobinip("192.0.2.7", a));
    dnssetreverse(a, s);
    dnsprocess(s);
    ASSERT_EQ(s.resultaction, dnssend);
    // A PTR query (type 12, class IN) for the reversed name.
    EXPECT_EQ(querybytes(s).substr(12), wirename("7.2.0.192.in-addr.arpa") + be16(12) + be16(1));

    reply r = answer(s);
    r.answers.push_back({pointer(questionoffset), dnstypeptr, wirename("host.example.org")});
    deliver(s, r.bytes());
    EXPECT_EQ(s.resultaction, dnsdone);
    EXPECT_EQ(s.resultname, "host.example.org");
    // A PTR answer fills resultname only; the address stays empty.
    EXPECT_EQ(s.resultaddr.family, 0);
}

TEST(DnsReply, AWrongIdIsIgnoredAndTheLookupWaits)
{
    tdnsstate s = forward("irc.example.org", 2);
    reply r = answer(s);
    r.id = static_cast<uint16_t>(s.id + 1);
    r.answers.push_back({pointer(questionoffset), dnstypea, address4(192, 0, 2, 1)});
    deliver(s, r.bytes());
    // A reply with another ID does not end the lookup; the state keeps waiting, so the real reply
    // can still be taken.
    EXPECT_EQ(s.resultaction, dnswait);
    EXPECT_EQ(dnslasterror, "ID mismatch");
    EXPECT_EQ(s.resultaddr.family, 0);

    r.id = s.id;
    deliver(s, r.bytes());
    EXPECT_EQ(s.resultaction, dnsdone);
    EXPECT_EQ(binipstr(s.resultaddr), "192.0.2.1");
}

TEST(DnsReply, MalformedRepliesGiveNoAnswer)
{
    struct testcase {
        const char* what;
        std::string (*make)(const reply& good);
    };
    // Each case edits a good reply that has one A record; all must end the lookup with no answer.
    const testcase cases[] = {
        {"shorter than a header", [](const reply& g) { return g.bytes().substr(0, 11); }},
        {"answer count of 21",
         [](const reply& g) {
             reply r = g;
             // 21 records, each well-formed, are still refused.
             r.answers.assign(21, g.answers[0]);
             return r.bytes();
         }},
        {"answer count larger than the packet",
         [](const reply& g) {
             reply r = g;
             r.ancount = 5;
             return r.bytes();
         }},
        {"one byte after the last record", [](const reply& g) { return g.bytes() + '\0'; }},
        {"record cut short", [](const reply& g) { return g.bytes().substr(0, g.bytes().size() - 2); }},
        {"owner name pointing past the end",
         [](const reply& g) {
             reply r = g;
             r.answers[0].owner = pointer(500);
             return r.bytes();
         }},
        {"owner name pointing at itself",
         [](const reply& g) {
             reply r = g;
             // The offset of the owner field itself: packet size minus 4 data bytes, 10 bytes of
             // type, class, TTL and length, and the 2-byte owner pointer.
             r.answers[0].owner = pointer(static_cast<uint16_t>(g.bytes().size() - 4 - 10 - 2));
             return r.bytes();
         }},
        {"record data length past the end",
         [](const reply& g) {
             std::string b = g.bytes();
             // The last 4 bytes are the address, so bytes -6 and -5 are the data length; setting
             // its low byte to 0x7f claims 127 bytes the packet lacks.
             b[b.size() - 5] = '\x7f';  // low byte of the data length
             return b;
         }},
    };
    for (const testcase& c : cases) {
        tdnsstate s = forward("irc.example.org", 2);
        reply good = answer(s);
        good.answers.push_back({pointer(questionoffset), dnstypea, address4(192, 0, 2, 1)});
        deliver(s, c.make(good));
        expectfailed(s);
        // A malformed reply fails outright; retries stays 0.
        EXPECT_EQ(s.retries, 0) << c.what;
    }
    tdnsstate s = forward("irc.example.org", 2);
    reply r = answer(s);
    r.answers.push_back({pointer(questionoffset), dnstypea, address4(192, 0, 2, 1)});
    // The same trailing byte, now checking that it fails on the end offset differing from
    // packetlen.
    deliver(s, r.bytes() + '\0');
    EXPECT_EQ(dnslasterror, "ofs <> state.packetlen");
}

TEST(DnsReply, OnlyRecordsOfTheAskedNameClassAndTypeCount)
{
    struct testcase {
        const char* what;
        record rec;
    };
    // Type 257 has low byte 1, so it only counts if the type's high byte is ignored; class 3 is
    // CH.
    const testcase cases[] = {
        {"another owner", {wirename("evil.example.net"), dnstypea, address4(192, 0, 2, 66)}},
        {"class CH", {pointer(questionoffset), dnstypea, address4(192, 0, 2, 66), 3}},
        {"type 257 (low byte 1)", {pointer(questionoffset), 257, address4(192, 0, 2, 66)}},
    };
    for (const testcase& c : cases) {
        tdnsstate s = forward("irc.example.org", 2);
        reply r = answer(s);
        r.answers.push_back(c.rec);
        deliver(s, r.bytes());
        expectfailed(s);
        EXPECT_EQ(dnslasterror, "no answer") << c.what;
    }
    // The owner is compared without regard to case.
    tdnsstate s = forward("irc.example.org", 2);
    reply r = answer(s);
    r.answers.push_back({wirename("IRC.Example.ORG"), dnstypea, address4(192, 0, 2, 5)});
    deliver(s, r.bytes());
    EXPECT_EQ(binipstr(s.resultaddr), "192.0.2.5");
}

TEST(DnsReply, AnARecordOfTheWrongSizeGivesNoAddress)
{
    tdnsstate s = forward("irc.example.org", 2);
    reply r = answer(s);
    // An A record with 3 data bytes instead of 4.
    r.answers.push_back({pointer(questionoffset), dnstypea, address4(192, 0, 2, 66).substr(0, 3)});
    deliver(s, r.bytes());
    expectfailed(s);
}

TEST(DnsReply, CnameChainsInsideOneReply)
{
    // The answer for the CNAME's target counts; one for any other name does not.
    tdnsstate s = forward("www.example.org", 2);
    reply r = answer(s);
    // An A record for a name outside the chain, which must be ignored.
    r.answers.push_back({wirename("other.example.org"), dnstypea, address4(192, 0, 2, 66)});
    r.answers.push_back({pointer(questionoffset), dnstypecname, wirename("web.example.net")});
    r.answers.push_back({wirename("web.example.net"), dnstypecname, wirename("host.example.net")});
    r.answers.push_back({wirename("host.example.net"), dnstypea, address4(192, 0, 2, 9)});
    deliver(s, r.bytes());
    EXPECT_EQ(s.resultaction, dnsdone);
    EXPECT_EQ(binipstr(s.resultaddr), "192.0.2.9");
    // retries counts the two CNAME steps followed within the reply.
    EXPECT_EQ(s.retries, 2);
}

TEST(DnsReply, ACnameWithoutItsAnswerIsAskedAgain)
{
    tdnsstate s = forward("www.example.org", 2);
    reply r = answer(s);
    // The owner written in full rather than as a pointer.
    r.answers.push_back({wirename("www.example.org"), dnstypecname, wirename("web.example.net")});
    deliver(s, r.bytes());
    ASSERT_EQ(s.resultaction, dnssend);
    EXPECT_EQ(s.queryname, "web.example.net");
    // The new query is for the CNAME target, type A (1) and class IN.
    EXPECT_EQ(querybytes(s).substr(12), wirename("web.example.net") + be16(1) + be16(1));
    // The follow-up query has an ID of its own, written into its first two bytes; the second reply
    // must carry it.
    EXPECT_EQ(s.id, (s.query[0] << 8) | s.query[1]);

    reply second = answer(s);
    second.answers.push_back({pointer(questionoffset), dnstypea, address4(192, 0, 2, 10)});
    deliver(s, second.bytes());
    EXPECT_EQ(binipstr(s.resultaddr), "192.0.2.10");
}

TEST(DnsReply, ElevenCnamesInARowFail)
{
    tdnsstate s = forward("n0.example.org", 2);
    // Each reply holds only a CNAME to the next name, so every step sends a new query.
    for (int i = 1; i <= 11; ++i) {
        ASSERT_EQ(s.resultaction, dnssend) << i;
        reply r = answer(s);
        r.answers.push_back(
            {pointer(questionoffset), dnstypecname, wirename("n" + std::to_string(i) + ".example.org")});
        deliver(s, r.bytes());
    }
    expectfailed(s);
    // After the eleventh CNAME the lookup ends without an address.
    EXPECT_EQ(s.retries, 11);

    // A CNAME loop inside one reply ends at the same limit.
    tdnsstate l = forward("a.example.org", 2);
    reply r = answer(l);
    r.answers.push_back({wirename("a.example.org"), dnstypecname, wirename("b.example.org")});
    r.answers.push_back({wirename("b.example.org"), dnstypecname, wirename("a.example.org")});
    deliver(l, r.bytes());
    expectfailed(l);
}

TEST(DnsReply, AQueryFallsBackToAaaa)
{
    tdnsstate s = forward("v6.example.org", 0);
    reply r = answer(s);
    std::string six(16, '\0');
    six[0] = '\x20';
    six[1] = '\x01';
    six[15] = '\x05';
    // An AAAA record in the additional section answers a family 0 lookup even though the A
    // question has no answer.
    r.additional.push_back({pointer(questionoffset), dnstypeaaaa, six});
    deliver(s, r.bytes());
    EXPECT_EQ(s.resultaction, dnsdone);
    EXPECT_EQ(binipstr(s.resultaddr), "2001::5");

    tdnsstate t = forward("v6.example.org", 0);
    // An empty reply: a family 0 lookup asks again with AAAA, and this counts as one retry.
    deliver(t, answer(t).bytes());
    ASSERT_EQ(t.resultaction, dnssend);
    EXPECT_EQ(t.querytype, dnstypeaaaa);
    EXPECT_EQ(t.retries, 1);

    // Only a lookup that may take either family falls back.
    tdnsstate only4 = forward("v6.example.org", 2);
    deliver(only4, answer(only4).bytes());
    expectfailed(only4);
}

// ---- Name servers -----------------------------------------------------------------

TEST(DnsNameServers, ResolvConfLines)
{
    // Only lines starting exactly with lowercase "nameserver" count, so the indented and
    // capitalised lines are skipped. The address is the first word after spaces or tabs, so a
    // trailing comment or word is dropped, and a bare "nameserver" gives an empty entry.
    EXPECT_EQ(parseresolvconf("# comment\nnameserver 192.0.2.1\nnameserver\t \t2001:db8::1 # x\n"
                              " nameserver 192.0.2.9\nNameserver 192.0.2.8\nnameserver 192.0.2.3\tx\n"
                              "search example.org\nnameserver\n"),
              (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.3", ""}));
}

TEST(DnsNameServers, TakenInTurnAndReadAgainAfterClearing)
{
    // Set directly so that no resolv.conf is read.
    nameservers = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1", "192.0.2.2"});
    nextnameserver = 0;
    EXPECT_EQ(getnameserver(), "192.0.2.1");
    EXPECT_EQ(getnameserver(), "192.0.2.2");
    // nextnameserver wraps around to the start of the list.
    EXPECT_EQ(getnameserver(), "192.0.2.1");
    nameservers->clear();
    // An empty list throws rather than giving an empty address.
    EXPECT_THROW(getnameserver(), std::runtime_error);
    clearnameservers();
    // Clearing drops the list entirely, leaving the pointer null.
    EXPECT_EQ(nameservers, nullptr);
}
