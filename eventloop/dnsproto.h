// The resolver's core, shared by the blocking lookup and the asynchronous
// lookup component: it builds query packets, decodes names in replies, walks
// a reply and runs the small state machine that tells its caller what to do
// next (send the query, wait, or take the result). It also keeps the list of
// name servers read from /etc/resolv.conf. UDP only, packets of at most 512
// bytes, no EDNS.
//
// Every read of a reply is bounds-checked against the reply's length; a
// reply is believed only in what its records owned by the asked name (or the
// CNAME being followed) say, class IN, with the full 16-bit type. A state
// owns its two packet buffers (the query built and the reply received).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eventloop/ipaddr.h"

inline constexpr int32_t dnspacketsize = 512;
inline constexpr uint16_t dnstypea = 1;
inline constexpr uint16_t dnstypecname = 5;
inline constexpr uint16_t dnstypeptr = 12;
inline constexpr uint16_t dnstypeaaaa = 28;
// Follow-up queries (CNAME hops, the AAAA fallback) one lookup may make.
inline constexpr int32_t dnsmaxretries = 10;

using tdnspacket = std::array<uint8_t, dnspacketsize>;

// Where one question or resource record sits in a reply.
struct tdnsrrentry {
    int32_t fixedpos = 0;  // the type field after the owner name
    int32_t start = 0;     // the owner name
    int32_t length = 0;    // the whole record
    int32_t namelen = 0;   // bytes the owner name occupies here
};

// resultaction values.
inline constexpr int32_t dnswait = 0;
inline constexpr int32_t dnsdone = 1;
inline constexpr int32_t dnssend = 2;

// The state of one lookup.
struct tdnsstate {
    uint16_t id = 0;                  // ID of the query in flight
    int32_t retries = 0;              // follow-up queries made so far
    std::string queryname;            // the name being asked
    uint16_t querytype = 0;           // 1 (A), 28 (AAAA) or 12 (PTR)
    bool received = false;            // packet holds a reply not yet processed
    std::string resultname;           // PTR (or other name) answer
    tbinip resultaddr;                // A or AAAA answer; family 0 when none
    int32_t resultaction = 0;         // dnswait, dnsdone or dnssend
    std::array<int32_t, 4> counts{};  // question, answer, authority, additional
    int32_t numrr = 0;
    std::vector<tdnsrrentry> rrindex;  // questions and records, in packet order
    int32_t packetlen = 0;             // length of the reply in packet
    tdnspacket packet{};               // the reply received
    int32_t querylen = 0;              // length of the query in query
    tdnspacket query{};                // the query to send (kept apart from replies)
    int32_t forwardfamily = 0;         // forward lookups: 0 (A, then AAAA), 2 or 10
};

// Text of the last failure; never cleared by a success.
extern std::string dnslasterror;
// The name servers' address texts, read on first use; null until then.
extern std::unique_ptr<std::vector<std::string>> nameservers;
extern std::size_t nextnameserver;

// Clears the whole state and sets the name to ask.
void dnsstateinit(std::string_view name, tdnsstate& state);
// A forward lookup of name: AAAA for family 10, else A (A then AAAA for 0).
void dnssetforward(std::string_view name, tdnsstate& state, int32_t family);
// A PTR lookup of address.
void dnssetreverse(const tbinip& address, tdnsstate& state);
// Done without a result.
void dnssetfailed(tdnsstate& state);

// Builds a query of type for name (cut to 127 characters) into packet with
// a fresh random ID; its length, or 0 for a name that cannot be asked.
int32_t dnsmakequery(std::string_view name, tdnspacket& packet, uint16_t type);
// The in-addr.arpa or ip6.arpa name of address; empty for family 0.
std::string dnsmakereverse(const tbinip& address);
// The name at start in packet (no trailing dot, "." for the root); length
// gets the bytes it occupies at start. Empty with dnslasterror set on any
// malformed form (out of range, pointer loops, bad label bytes).
std::string dnsdecodename(const uint8_t* packet, int32_t packetlen, int32_t start, int32_t& length, int32_t depth = 0);
// Takes the record as the result: an address for A and AAAA of the right
// size, else the name in its data. Sets the action to done.
void dnsparseanswer(const tdnsrrentry& entry, tdnsstate& state);
// One step: builds the query (nothing received) or processes the reply in
// packet, leaving the next action in resultaction.
void dnsprocess(tdnsstate& state);

// Fills nameservers from /etc/resolv.conf (empty when it cannot be read).
void readresolvconf();
// The nameserver lines of a resolv.conf text.
std::vector<std::string> parseresolvconf(std::string_view text);
// The next name server in turn; raises std::runtime_error when none is listed.
std::string getnameserver();
// Forgets the list, so that the next lookup reads the file again.
void clearnameservers();
// Two bytes from the system's random source.
uint16_t dnsrandomid();
