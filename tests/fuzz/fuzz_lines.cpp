// Bytes from a peer through the receive path: the line splitter, the flood
// limits and the dispatcher with every command handler behind it. The first
// byte picks the peer: a registered client or a server link (P10).
#include <algorithm>

#include "tests/fuzz/fuzzworld.h"

namespace {

bool alive(const tuser* u)
{
    for (tlinklist* p = userlist; p; p = p->next)
        if (p == u) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    tfuzzworld world;
    tuser* peer = (data[0] & 1) ? world.hub : world.client;
    TQsocket* socket = getsocket(peer);
    // In pieces, as reads deliver them: a line may span two reads.
    const std::size_t piece = 1 + data[0] % 97;
    for (std::size_t at = 1; at < size && alive(peer); at += piece) {
        const std::size_t n = std::min(piece, size - at);
        socket->recvq.add(std::string_view(reinterpret_cast<const char*>(data + at), n));
        tsc::ondataavailable(socket, 0);
    }
    return 0;
}
