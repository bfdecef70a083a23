#include "core/vmodebuf.h"

#include <utility>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"
#include "core/vutil.h"

tmodebuf modebuf;

namespace {

constexpr int clientaudience = 0;
constexpr int serveraudience = 1;
constexpr int additions = 2;  // added to an audience's removal list index

void freeentry(int list, tmodebufentry* e)
{
    linklistdel(modebuf.lists[list], e);
    delete e;
}

tmodebufentry* insertentry(int list, char letter, const std::string& param)
{
    auto* e = new tmodebufentry;
    e->letter = letter;
    e->param = param;
    linklistadd(modebuf.lists[list], e);
    return e;
}

bool isvaluemode(char letter) { return letter == 'k' || letter == 'l'; }

bool sameparam(char letter, const std::string& a, const std::string& b)
{
    // Ban masks are one ban whatever their case.
    return letter == 'b' ? ircequal(a, b) : a == b;
}

// Adds an entry to a list. The first matching entry of the opposite list
// (same letter and parameter, or any parameter when the new one has none)
// cancels the new change, unless it was only a resent mode, which is
// dropped and the walk goes on. With keep, a match just stops the add.
// Null when nothing was added.
tmodebufentry* modebufadd(int list, char letter, const std::string& param, bool keep)
{
    int opposite = list ^ additions;
    for (tmodebufentry* e = modebuf.lists[opposite]; e;) {
        auto* next = static_cast<tmodebufentry*>(e->next);
        if (e->letter == letter && (param.empty() || sameparam(letter, e->param, param))) {
            if (keep) return nullptr;
            bool resent = e->resend;
            freeentry(opposite, e);
            if (!resent) return nullptr;
        }
        e = next;
    }
    return insertentry(list, letter, param);
}

// k and l hold one value each: a new change replaces whatever the audience
// has queued for the letter, and adds nothing when it brings back the value
// that was in force before the first of them.
void modebufaddvalue(int list, char letter, const std::string& param, bool beforeknown, const std::string& before)
{
    int audience = list & 1;
    bool known = beforeknown;
    std::string was = before;
    bool found = false;
    for (int l : {audience, audience + additions}) {
        for (tmodebufentry* e = modebuf.lists[l]; e;) {
            auto* next = static_cast<tmodebufentry*>(e->next);
            if (e->letter == letter) {
                if (!found) {
                    found = true;
                    known = e->beforeknown;
                    was = e->before;
                }
                freeentry(l, e);
            }
            e = next;
        }
    }
    const std::string after = list >= additions ? param : std::string();
    if (known && was == after) return;
    tmodebufentry* e = insertentry(list, letter, param);
    e->beforeknown = known;
    e->before = std::move(was);
}

void queue(int sign, bool toservers, char letter, const std::string& param, bool beforeknown, const std::string& before)
{
    if (!modebuf.channel) return;
    if (letter == 'd') toservers = false;  // hidden members are this server's business
    int add = sign ? additions : 0;
    for (int audience : {clientaudience, serveraudience}) {
        if (audience == serveraudience ? !(toservers && modebuf.toservers) : !modebuf.toclients) continue;
        if (isvaluemode(letter))
            modebufaddvalue(audience + add, letter, param, beforeknown, before);
        else
            modebufadd(audience + add, letter, param, false);
    }
}

// Membership letters ranked from the lowest.
constexpr char rankletters[3] = {'v', 'h', 'o'};
constexpr std::uint32_t rankbits[3] = {mfvoice, mfhalfop, mfop};

int rankof(char letter)
{
    for (int r = 0; r < 3; ++r)
        if (rankletters[r] == letter) return r;
    return -1;
}

void modebufresendlower(char letter, const tuserchan* membership)
{
    const std::string& nick = membership->user->name;
    for (auto* e = modebuf.lists[modebufclientadditions]; e; e = static_cast<tmodebufentry*>(e->next))
        if (e->letter == letter && e->param == nick) return;
    tmodebufentry* e = modebufadd(modebufclientadditions, letter, nick, true);
    if (e) e->resend = true;
}

void modebufclearlist(int list)
{
    while (modebuf.lists[list]) freeentry(list, modebuf.lists[list]);
}

tmodebufentry* oldest(tmodebufentry* head)
{
    if (!head) return nullptr;
    while (head->next) head = static_cast<tmodebufentry*>(head->next);
    return head;
}

// The start of every line of one audience, up to and including the blank
// after the channel name.
std::string modebufprefix(bool servers)
{
    tchannel* channel = modebuf.channel;
    std::string prefix;
    if (servers) {
        const tuser* from = modebuf.tosourceonly && me ? me : modebuf.source;
        prefix = p10prefix(from, modebuf.opmode ? "OM" : "M");
    } else {
        const tuser* shown = modebuf.source;
        if (modebuf.opmode && shown->server && shown->server->user) shown = shown->server->user;
        prefix = clientprefix(shownsender(shown), "MODE");
    }
    prefix += channel->name;
    prefix += ' ';
    return prefix;
}

void modebufsendline(bool servers, std::string& line, std::size_t base, const std::string& letters,
                     const std::string& params, const std::string& suffix)
{
    line.resize(base);
    line += letters;
    line += params;
    line += suffix;
    if (!servers)
        sendtochannel(modebuf.channel, line);
    else if (modebuf.tosourceonly)
        sendline(modebuf.source, line);
    else
        sendtoservers(modebuf.source, line);
}

// Removals first, then additions, each from its oldest entry. A line is sent
// once it holds six parameters, and before an entry that would take it past
// the longest line a client or server reads.
void modebufflushlist(bool servers)
{
    int audience = servers ? serveraudience : clientaudience;
    if (!modebuf.lists[audience] && !modebuf.lists[audience + additions]) return;

    std::string line = modebufprefix(servers);
    const std::size_t base = line.size();
    const std::string suffix = servers ? " " + inttostr(modebuf.channel->creationts) : std::string();
    std::string letters;
    std::string params;
    int count = 0;
    // Sends what is collected and starts the next line.
    const auto sendcollected = [&] {
        modebufsendline(servers, line, base, letters, params, suffix);
        letters.clear();
        params.clear();
        count = 0;
    };

    for (int list : {audience, audience + additions}) {
        const char sign = list >= additions ? '+' : '-';
        bool first = true;
        for (tmodebufentry* e = oldest(modebuf.lists[list]); e; e = static_cast<tmodebufentry*>(e->prev)) {
            std::size_t grows = 1 + (e->param.empty() ? 0 : 1 + e->param.size()) + (first || letters.empty() ? 1 : 0);
            if (!letters.empty() && base + letters.size() + params.size() + grows + suffix.size() > maxclientline)
                sendcollected();
            if (first || letters.empty()) letters += sign;
            first = false;
            letters += e->letter;
            if (!e->param.empty()) {
                params += ' ';
                params += e->param;
                ++count;
            }
            if (count > 5) sendcollected();
        }
    }
    if (!letters.empty()) sendcollected();
    modebufclearlist(audience);
    modebufclearlist(audience + additions);
}

}  // namespace

void modebufbegin(tuser* source, tchannel* channel, std::uint32_t flags)
{
    if (!channel) return;
    if (modebuf.channel && modebuf.channel != channel) modebufend(true);
    if (++modebuf.nesting > 1) return;
    modebuf.source = source;
    modebuf.channel = channel;
    for (int l = 0; l < 4; ++l) modebufclearlist(l);
    modebuf.toservers = (flags & modebuftoservers) && !(channel->flags & cflocal);
    modebuf.toclients = (flags & modebuftoclients) != 0;
    modebuf.tosourceonly = (flags & modebuftosourceonly) != 0;
    modebuf.opmode = (flags & modebufopmode) != 0;
}

void modebufend(bool force)
{
    if (!modebuf.channel) return;
    if (--modebuf.nesting > 0 && !force) return;
    modebuf.nesting = 0;
    modebufflush();
    modebuf.channel = nullptr;
    modebuf.source = nullptr;
}

void modebufsimplemode(int sign, bool toservers, char letter)
{
    queue(sign, toservers, letter, std::string(), false, std::string());
}

void modebufparammode(int sign, bool toservers, char letter, const std::string& param)
{
    // A removed key names the value that was in force.
    bool known = !sign && letter == 'k';
    queue(sign, toservers, letter, param, known, known ? param : std::string());
}

void modebufvaluemode(int sign, bool toservers, char letter, const std::string& param, const std::string& before)
{
    queue(sign, toservers, letter, param, true, before);
}

void modebufmembermode(int sign, bool toservers, char letter, const tuserchan* membership)
{
    if (!modebuf.channel || !membership) return;
    int add = sign ? additions : 0;
    if (toservers && modebuf.toservers) modebufadd(serveraudience + add, letter, membership->user->numeric, false);
    if (!modebuf.toclients) return;
    modebufadd(clientaudience + add, letter, membership->user->name, false);
    if (!ResendModes || sign) return;

    // Taking a mode away shows the highest lower one the member keeps.
    int rank = rankof(letter);
    if (rank < 0) return;
    for (int r = rank + 1; r < 3; ++r)
        if (membership->flags & rankbits[r]) return;
    for (int r = rank - 1; r >= 0; --r) {
        if (membership->flags & rankbits[r]) {
            modebufresendlower(rankletters[r], membership);
            return;
        }
    }
}

void modebufmodediff(std::uint32_t oldbits, std::uint32_t newbits, bool toservers)
{
    for (const tchanmodetable& row : chanmodetable) {
        bool was = (oldbits & row.bit) != 0;
        bool is = (newbits & row.bit) != 0;
        if (was != is) modebufsimplemode(is ? 1 : 0, toservers, row.letter);
    }
}

void modebufflush()
{
    if (!modebuf.channel) return;
    modebufflushlist(false);
    modebufflushlist(true);
}

void modebufchanneldying(const tchannel* channel)
{
    if (modebuf.channel && modebuf.channel == channel) modebufend(true);
}

void modebufinit()
{
    for (int l = 0; l < 4; ++l) modebufclearlist(l);
    modebuf.nesting = 0;
    modebuf.channel = nullptr;
    modebuf.source = nullptr;
}
