// The DNS reply parser and the lookup's state machine. The first byte picks
// the lookup (A then AAAA, AAAA, or PTR); the rest is the reply, given the
// query's ID so that it is read at all. A follow-up query (CNAME, the AAAA
// fallback) gets the same reply again, up to the lookup's own limit.
#include <cstring>

#include "eventloop/dnsproto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    tdnsstate s;
    switch (data[0] % 3) {
    case 0: dnssetforward("host.example.org", s, 0); break;
    case 1: dnssetforward("host.example.org", s, 10); break;
    default: {
        tbinip a;
        strtobinip("192.0.2.7", a);
        dnssetreverse(a, s);
    }
    }
    dnsprocess(s);
    for (int round = 0; round <= dnsmaxretries + 1 && s.resultaction == dnssend; ++round) {
        s.packet.fill(0);
        const std::size_t n = std::min(size - 1, s.packet.size());
        std::memcpy(s.packet.data(), data + 1, n);
        if (n >= 2) {
            s.packet[0] = static_cast<std::uint8_t>(s.id >> 8);
            s.packet[1] = static_cast<std::uint8_t>(s.id & 0xff);
        }
        s.packetlen = static_cast<std::int32_t>(n);
        s.received = true;
        dnsprocess(s);
    }
    return 0;
}
