#include "commands/server/v_squit.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "core/vusermode.h"

namespace {

// The peer's text without the head of a closing line: "Closing Link: nick[host]
// (reason)" becomes "(reason)".
std::string errortext(const std::string& text)
{
    const std::size_t paren = text.find('(');
    if (paren == std::string::npos) return text;
    static constexpr std::string_view head = "CLOSING LINK";
    if (ircupper(std::string_view(text).substr(0, head.size())) != head) return text;
    const std::size_t bracket = text.rfind(']', paren);
    if (bracket == std::string::npos) return text;
    std::size_t from = bracket + 1;
    if (from < text.size() && text[from] == ' ') ++from;
    return text.substr(from);
}

}  // namespace

void cmderror(tuser* link, tuser*, int count, const tparams& params)
{
    if (link->quitreason.empty()) {
        const std::string text = count >= 2 ? errortext(params[static_cast<std::size_t>(count - 1)]) : std::string();
        link->quitreason = "Received ERROR: " + text;
    }
    destroyuser(link);
}

void cmddesynch(tuser*, tuser* source, int count, const tparams& params)
{
    if (count < 2 || params[1].empty()) return;
    const std::string& text = params[static_cast<std::size_t>(count - 1)];
    sendtoservers(source, p10prefix(source, "DS") + ":" + text);

    const std::string line = clientprefix(source, "WALLOPS") + ":" + text;
    const std::int32_t last = std::min(connhighest, conntablelen - 1);
    for (std::int32_t i = 0; i <= last; ++i) {
        const tconnection& c = conntable[static_cast<std::size_t>(i)];
        if (c.inuse && c.user && isclient(c.user) && (c.user->modes & umodeg)) sendline(c.user, line);
    }
}
