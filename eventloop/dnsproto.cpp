/*
 * Drives one lookup as a small state machine: the caller sets it up with dnssetforward or
 * dnssetreverse, then calls dnsprocess, which builds a query into state.query and asks for a send
 * until a reply stored in packet (with packetlen and received set) is handed back. processreply
 * checks the reply's ID and indexes every question and record through indexreply. It then searches
 * the answer section for the asked type, follows CNAMEs inside the reply, re-asks for a chain's
 * end, or for a forward lookup with no family falls back to AAAA. Every follow-up counts against
 * dnsmaxretries in state.retries, and each failure path records its text in the global
 * dnslasterror before dnssetfailed. The name server list is loaded on first use and handed out in
 * turn by getnameserver.
 */
#include "eventloop/dnsproto.h"

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/random.h>

// Shared by every lookup; each failure overwrites it, so it describes only the most recent one.
std::string dnslasterror;
std::unique_ptr<std::vector<std::string>> nameservers;
// Index of the server getnameserver hands out next; it wraps to 0 after the last one.
std::size_t nextnameserver = 0;

namespace {

// A reply shorter than this fixed header is rejected before any field is read.
constexpr int32_t headerlen = 12;
// Cap on each of the four section counts, so at most 80 entries are indexed per reply.
constexpr int32_t maxcount = 20;
// Each pointer followed adds one to depth, so a pointer cycle fails here instead of recursing
// forever.
constexpr int32_t maxdepth = 10;
// With the trailing dot, 127 characters encode to 129 bytes, so header, name, type and class take
// at most 145 of the 512 bytes.
constexpr std::size_t maxquerychars = 127;
constexpr std::size_t maxnamelen = 255;
constexpr uint16_t classin = 1;

// Network byte order: bytes 0x01 0xbb give 443.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putbe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xff);
}

// Only ASCII letters fold; every other byte, those above 127 included, must match exactly.
char asciilowerbyte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// DNS names compare without regard to ASCII case or a trailing dot.
bool samename(std::string_view a, std::string_view b)
{
    // The size check keeps "." itself intact, so the root still differs from an empty name.
    if (!a.empty() && a.back() == '.' && a.size() > 1) a.remove_suffix(1);
    if (!b.empty() && b.back() == '.' && b.size() > 1) b.remove_suffix(1);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciilowerbyte(a[i]) != asciilowerbyte(b[i])) return false;
    return true;
}

// Lets a check set the message and return false in one statement.
bool fail(const char* why)
{
    dnslasterror = why;
    return false;
}

// The decoder proper: false with dnslasterror on a malformed name. Every
// byte it reads lies below packetlen, and packetlen never exceeds the buffer.
bool decodename(const uint8_t* packet, int32_t packetlen, int32_t start, int32_t& length, int32_t depth,
                std::string& out)
{
    length = 0;
    out.clear();
    bool first = true;
    for (;;) {
        const int32_t pos = start + length;
        if (pos < 0 || pos >= packetlen) return fail("decoding name: got out of range1");
        const uint8_t b = packet[pos];
        // Top two bits set: a compression pointer whose low 14 bits are an offset from the start
        // of the packet, so 0xc0 0x0c points to offset 12. A pointer always ends the name in
        // place, adding 2 to length whatever its target holds.
        if (b >= 192) {
            if (depth > maxdepth) return fail("decoding name: max recursion");
            if (pos + 1 >= packetlen) return fail("decoding name: got out of range3");
            const int32_t target = ((b & 0x3f) << 8) | packet[pos + 1];
            int32_t nestedlen;
            std::string nested;
            if (!decodename(packet, packetlen, target, nestedlen, depth + 1, nested)) return false;
            // The target is decoded at depth above 0, so a pointer to the root returns empty and
            // adds no dot.
            if (!out.empty() && !nested.empty()) out += '.';
            out += nested;
            length += 2;
            break;
        }
        // Bytes 64..191 have the label types other than plain labels and pointers; they count as
        // malformed.
        if (b >= 64) return fail("decoding name: read invalid char");
        if (b == 0) {
            length += 1;
            // Only the outermost call turns a bare root into "."; nested calls keep it empty for
            // the join above.
            if (depth == 0 && out.empty()) out = ".";
            break;
        }
        if (!first) out += '.';
        first = false;
        // The label's last byte is at pos + b, so this keeps every copied byte below packetlen; a
        // length byte 3 at offset 12 copies bytes 13..15 and adds 4 to length.
        if (pos + b >= packetlen) return fail("decoding name: got out of range2");
        out.append(reinterpret_cast<const char*>(packet + pos + 1), b);
        length += b + 1;
        if (out.size() > maxnamelen) return fail("decoding name: too long");
    }
    // Also covers text that a pointer target appended after the loop's last check.
    if (out.size() > maxnamelen) return fail("decoding name: too long");
    return true;
}

// The owner name of a question or record; empty when it does not decode.
std::string ownername(const tdnsstate& state, const tdnsrrentry& e)
{
    int32_t len;
    std::string name;
    // The owner name is decoded again on each call, from the offset indexreply stored.
    if (!decodename(state.packet.data(), state.packetlen, e.start, len, 0, name)) return std::string();
    return name;
}

// The first record in rrindex[from, to) of class IN and type that name owns.
const tdnsrrentry* findrecord(const tdnsstate& state, int32_t from, int32_t to, std::string_view name, uint16_t type)
{
    for (int32_t i = from; i < to; ++i) {
        const tdnsrrentry& e = state.rrindex[static_cast<std::size_t>(i)];
        const uint8_t* fixed = state.packet.data() + e.fixedpos;
        // The fixed part starts with type, then class, two bytes each.
        if (be16(fixed) != type || be16(fixed + 2) != classin) continue;
        if (samename(ownername(state, e), name)) return &e;
    }
    return nullptr;
}

// The name in a record's data, which must lie inside the data; empty when not.
std::string recorddataname(const tdnsstate& state, const tdnsrrentry& e)
{
    // Record data follows type (2), class (2), TTL (4) and data length (2), so it starts 10 bytes
    // after fixedpos.
    const int32_t data = e.fixedpos + 10;
    const int32_t datalen = be16(state.packet.data() + e.fixedpos + 8);
    int32_t len;
    std::string name;
    // Only the bytes the name occupies in place must fit in the data; a pointer inside it may lead
    // anywhere in the packet.
    if (!decodename(state.packet.data(), state.packetlen, data, len, 0, name) || len > datalen) return std::string();
    return name;
}

// Step 1: the query for queryname and querytype, to be sent.
void buildquery(tdnsstate& state)
{
    if (state.queryname.empty()) {
        dnslasterror = "empty query name";
        dnssetfailed(state);
        return;
    }
    // dnsmakequery gives 0 for a name it cannot encode, such as one with two dots in a row or a
    // label over 63 bytes.
    state.querylen = dnsmakequery(state.queryname, state.query, state.querytype);
    if (state.querylen == 0) {
        dnslasterror = "building request packet failed";
        dnssetfailed(state);
        return;
    }
    // The random ID dnsmakequery wrote; processreply compares each reply's first two bytes against
    // it.
    state.id = be16(state.query.data());
    state.resultaction = dnssend;
}

// Indexes the questions and records; false (with dnslasterror) when the
// reply is malformed in any way.
bool indexreply(tdnsstate& state)
{
    const uint8_t* p = state.packet.data();
    const int32_t len = state.packetlen;
    state.numrr = 0;
    for (int i = 0; i < 4; ++i) {
        // The four counts sit at header offsets 4, 6, 8 and 10.
        state.counts[static_cast<std::size_t>(i)] = be16(p + 4 + 2 * i);
        if (state.counts[static_cast<std::size_t>(i)] > maxcount) return fail("count too large");
        state.numrr += state.counts[static_cast<std::size_t>(i)];
    }
    // Entries stay in packet order, questions first, then answer, authority and additional
    // records; processreply's index ranges depend on that.
    state.rrindex.assign(static_cast<std::size_t>(state.numrr), tdnsrrentry{});

    int32_t ofs = headerlen;
    for (int32_t i = 0; i < state.numrr; ++i) {
        tdnsrrentry& e = state.rrindex[static_cast<std::size_t>(i)];
        const bool question = i < state.counts[0];
        // A question has only type and class after its name; a record adds TTL and data length.
        const int32_t fixedlen = question ? 4 : 10;
        if (ofs < headerlen || ofs > len - fixedlen) return fail("record out of range");
        std::string owner;
        if (!decodename(p, len, ofs, e.namelen, 0, owner)) return false;
        if (!question && owner.empty()) return fail("empty owner name");
        e.start = ofs;
        e.fixedpos = ofs + e.namelen;
        if (e.fixedpos + fixedlen > len) return fail("record out of range");
        // A record with a 3-byte owner name and 4 data bytes spans 3 + 10 + 4 = 17 bytes.
        e.length = e.namelen + fixedlen + (question ? 0 : be16(p + e.fixedpos + 8));
        ofs += e.length;
        if (ofs > len) return fail("ofs <> state.packetlen");
    }
    // Bytes left over after the last counted record make the reply malformed too.
    if (ofs != len) return fail("ofs <> state.packetlen");
    return true;
}

// Step 10: a follow-up query; fails past the limit.
void followup(tdnsstate& state)
{
    // Shares the budget in state.retries with the CNAME hops counted in processreply.
    if (++state.retries > dnsmaxretries) {
        dnslasterror = "too many follow-up queries";
        dnssetfailed(state);
        return;
    }
    buildquery(state);
}

void processreply(tdnsstate& state)
{
    // A reported length beyond the buffer is cut, so no read passes the end of packet.
    if (state.packetlen > dnspacketsize) state.packetlen = dnspacketsize;
    if (state.packetlen < headerlen) {
        dnslasterror = "reply too short";
        dnssetfailed(state);
        return;
    }
    // A reply with another ID does not answer this query: the lookup keeps waiting instead of
    // failing.
    if (be16(state.packet.data()) != state.id) {
        dnslasterror = "ID mismatch";
        state.resultaction = dnswait;
        return;
    }
    if (!indexreply(state)) {
        dnssetfailed(state);
        return;
    }

    // Questions come first in rrindex, so the question count is also the index of the first
    // answer; additional is the first index of the additional section.
    const int32_t answers = state.counts[0];
    const int32_t answersend = answers + state.counts[1];
    const int32_t additional = answersend + state.counts[2];

    // The answer for the asked name, following CNAMEs inside this reply.
    std::string name = state.queryname;
    bool followed = false;
    for (;;) {
        if (const tdnsrrentry* e = findrecord(state, answers, answersend, name, state.querytype)) {
            dnsparseanswer(*e, state);
            return;
        }
        // Only a CNAME owned by the current name, in the answer section, is followed.
        const tdnsrrentry* alias = findrecord(state, answers, answersend, name, dnstypecname);
        if (!alias) break;
        std::string target = recorddataname(state, *alias);
        // Each hop counts as a follow-up, so a CNAME chain that loops inside one reply ends after
        // dnsmaxretries hops.
        if (target.empty() || ++state.retries > dnsmaxretries) {
            dnslasterror = target.empty() ? "bad CNAME" : "too many follow-up queries";
            dnssetfailed(state);
            return;
        }
        name = std::move(target);
        followed = true;
    }
    if (followed) {
        // Asked again for the end of the chain.
        state.queryname = name;
        buildquery(state);
        return;
    }
    // Only a forward lookup given no family falls back: first to an AAAA record for the name in
    // this reply's additional section, else to a new AAAA query.
    if (state.forwardfamily == 0 && state.querytype == dnstypea) {
        if (const tdnsrrentry* e = findrecord(state, additional, state.numrr, name, dnstypeaaaa)) {
            dnsparseanswer(*e, state);
            return;
        }
        state.querytype = dnstypeaaaa;
        followup(state);
        return;
    }
    dnslasterror = "no answer";
    dnssetfailed(state);
}

}  // namespace

void dnsstateinit(std::string_view name, tdnsstate& state)
{
    // Assigning a fresh state also resets retries, the ID, the results, the index and both
    // buffers.
    state = tdnsstate{};
    state.queryname = std::string(name);
}

void dnssetforward(std::string_view name, tdnsstate& state, int32_t family)
{
    dnsstateinit(name, state);
    state.forwardfamily = family;
    // Family 10 asks AAAA; 0 and 2 both ask A, and only 0 later falls back to AAAA.
    state.querytype = family == 10 ? dnstypeaaaa : dnstypea;
}

void dnssetreverse(const tbinip& address, tdnsstate& state)
{
    dnsstateinit(dnsmakereverse(address), state);
    state.querytype = dnstypeptr;
}

void dnssetfailed(tdnsstate& state)
{
    state.resultname.clear();
    state.resultaddr = tbinip{};
    state.resultaction = dnsdone;
}

uint16_t dnsrandomid()
{
    uint16_t id = 0;
    // getrandom must fill both bytes; on a short or failed call the standard random device
    // supplies the ID.
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
    std::random_device device;
    return static_cast<uint16_t>(device());
}

int32_t dnsmakequery(std::string_view name, tdnspacket& packet, uint16_t type)
{
    // Zeroing first leaves the answer, authority and additional counts at 0.
    packet.fill(0);
    putbe16(packet.data(), dnsrandomid());
    // Flags 0x0100 set only the recursion-desired bit; offset 4 then holds the question count, 1.
    putbe16(packet.data() + 2, 0x0100);
    putbe16(packet.data() + 4, 1);

    name = name.substr(0, maxquerychars);
    if (name.empty()) return 0;
    std::string full(name);
    // The added dot makes every label end at a dot, so the loop needs no end case; "." on its own
    // stays the root.
    if (full.back() != '.') full += '.';

    int32_t pos = headerlen;
    if (full != ".") {
        std::size_t begin = 0;
        while (begin < full.size()) {
            const std::size_t dot = full.find('.', begin);
            const std::size_t labellen = dot - begin;
            if (labellen == 0 || labellen > 63) return 0;
            packet[static_cast<std::size_t>(pos++)] = static_cast<uint8_t>(labellen);
            std::memcpy(packet.data() + pos, full.data() + begin, labellen);
            pos += static_cast<int32_t>(labellen);
            begin = dot + 1;
        }
    }
    packet[static_cast<std::size_t>(pos++)] = 0;
    putbe16(packet.data() + pos, type);
    putbe16(packet.data() + pos + 2, classin);
    return pos + 4;
}

std::string dnsmakereverse(const tbinip& address)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    if (address.family == 2) {
        const auto* b = reinterpret_cast<const uint8_t*>(&address.ip);
        for (int i = 3; i >= 0; --i) s += std::to_string(b[i]) + ".";
        return s + "in-addr.arpa";
    }
    if (address.family == 10) {
        // Nibbles run from the last byte's low nibble to the first byte's high nibble, so a last
        // byte 0x01 starts the name with "1.0.".
        for (int i = 15; i >= 0; --i) {
            s += hex[address.ip6[i] & 0xf];
            s += '.';
            s += hex[address.ip6[i] >> 4];
            s += '.';
        }
        return s + "ip6.arpa";
    }
    return s;
}

std::string dnsdecodename(const uint8_t* packet, int32_t packetlen, int32_t start, int32_t& length, int32_t depth)
{
    std::string out;
    // Reads are limited to the first dnspacketsize bytes, as in processreply.
    if (packetlen > dnspacketsize) packetlen = dnspacketsize;
    // The partial text of a failed decode is dropped.
    if (!decodename(packet, packetlen, start, length, depth, out)) out.clear();
    return out;
}

void dnsparseanswer(const tdnsrrentry& entry, tdnsstate& state)
{
    state.resultaction = dnsdone;
    state.resultname.clear();
    const uint8_t* fixed = state.packet.data() + entry.fixedpos;
    const uint16_t type = be16(fixed);
    const int32_t datalen = be16(fixed + 8);
    const uint8_t* data = fixed + 10;
    if (type == dnstypea) {
        if (datalen != 4) return;
        state.resultaddr = tbinip{};
        state.resultaddr.family = 2;
        std::memcpy(&state.resultaddr.ip, data, 4);
    } else if (type == dnstypeaaaa) {
        if (datalen != 16) return;
        state.resultaddr = tbinip{};
        state.resultaddr.family = 10;
        std::memcpy(state.resultaddr.ip6, data, 16);
    } else {
        // Any other type, PTR and CNAME included, yields the name in its data, empty when that
        // does not decode within the data.
        state.resultname = recorddataname(state, entry);
    }
}

void dnsprocess(tdnsstate& state)
{
    if (!state.received) {
        buildquery(state);
        return;
    }
    // Cleared before processing, so one reply is never processed twice.
    state.received = false;
    processreply(state);
}

std::vector<std::string> parseresolvconf(std::string_view text)
{
    std::vector<std::string> servers;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "nameserver") != 0) continue;
        std::string rest = line.substr(10);
        const std::size_t begin = rest.find_first_not_of(" \t");
        rest = begin == std::string::npos ? std::string() : rest.substr(begin);
        rest = rest.substr(0, rest.find(' '));
        rest = rest.substr(0, rest.find('\t'));
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        servers.push_back(rest);
    }
    return servers;
}

void readresolvconf()
{
    // The list exists before the file is opened, so an unreadable file leaves it empty rather than
    // null and is not read again until clearnameservers.
    nameservers = std::make_unique<std::vector<std::string>>();
    std::ifstream file("/etc/resolv.conf");
    if (!file) return;
    std::ostringstream text;
    text << file.rdbuf();
    *nameservers = parseresolvconf(text.str());
}

std::string getnameserver()
{
    if (!nameservers) readresolvconf();
    if (nameservers->empty()) throw std::runtime_error("no name server");
    // The list may have been replaced by a shorter one since the index last advanced.
    if (nextnameserver >= nameservers->size()) nextnameserver = 0;
    std::string server = (*nameservers)[nextnameserver];
    nextnameserver = (nextnameserver + 1) % nameservers->size();
    return server;
}

// The next getnameserver call reloads the list and keeps the index, reset when past the new end.
void clearnameservers() { nameservers.reset(); }
