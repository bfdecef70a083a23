/*
 * Applies and reverses channel MODE changes, keeps the mode-letter tables and the texts advertised
 * from them, handles delayed-join visibility and writes channels into a server burst. channelmode
 * and bouncechannelmode each build a tmodeparser for one line. run changes the channel and records
 * each change in the mode buffer between modebufbegin and modebufend. bounce records, toward the
 * line's source, the opposite of the line's changes. setchanmodeswitches sets the disabled flags
 * from configuration and empties the cached mode strings, which allchanmodes and isupportchanmodes
 * rebuild on their next call.
 */
#include "core/vchanmode.h"

#include <algorithm>

#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

// Disabled flags as the default settings leave them.
std::array<tchanmodetable, chanmoderowcount> chanmodetable = {{
    {'r', cmoder, false, true},
    {'c', cmodec, true, true},
    {'C', cmodeC, true, true},
    {'N', cmodeN, true, true},
    {'u', cmodeu, true, true},
    {'D', cmodeD, true, false},
    {'d', cmoded, true, false},
    {'i', cmodei, false, true},
    {'m', cmodem, false, true},
    {'n', cmoden, false, true},
    {'p', cmodep, false, false},
    {'s', cmodes, false, false},
    {'t', cmodet, false, true},
}};

// isupportprefix reads these rows from last to first, and setchanmodeswitches sets the disabled
// flag of the row at userchanmoderowh from HalfOp.
std::array<tuserchanmodetable, userchanmoderowcount> userchanmodetable = {{
    {'v', '+', mfvoice, false},
    {'h', '%', mfhalfop, true},
    {'o', '@', mfop, false},
}};

namespace {

// An empty string means "not built yet". setchanmodeswitches empties both so that their getters
// rebuild them.
std::string cachedallchanmodes;
std::string cachedisupportchanmodes;

const tchanmodetable* findchanmoderow(char letter)
{
    for (const tchanmodetable& row : chanmodetable)
        if (row.letter == letter) return &row;
    return nullptr;
}

const tuserchanmodetable* finduserchanmoderow(char letter)
{
    for (const tuserchanmodetable& row : userchanmodetable)
        if (row.letter == letter) return &row;
    return nullptr;
}

// chanmodestring with some mode bits left out.
std::string modestring(const tchannel* channel, int show, std::uint32_t leaveout)
{
    // Example: modes n and t with key "x" and limit 5 give " +ntkl x 5" for show 1 and " +ntkl *
    // 5" for show 2. Simple letters follow table order, then k, then l.
    std::uint32_t modes = channel->modes & ~leaveout;
    std::string letters;
    for (const tchanmodetable& row : chanmodetable)
        if (modes & row.bit) letters += row.letter;
    if (!channel->key.empty()) letters += 'k';
    if (channel->limit > 0) letters += 'l';
    if (letters.empty()) return std::string();
    std::string s = " +" + letters;
    if (show != 0) {
        if (!channel->key.empty()) {
            s += ' ';
            s += show == 1 ? channel->key : std::string("*");
        }
        if (channel->limit > 0) {
            s += ' ';
            s += inttostr(channel->limit);
        }
    }
    return s;
}

// Sets or clears one mode bit; true when that changed it.
bool switchmode(tchannel* channel, std::uint32_t bit, bool on)
{
    // When the bit already has the wanted state, nothing changes. Callers use the result so that
    // they queue a buffer entry only for real changes.
    if (((channel->modes & bit) != 0) == on) return false;
    if (on)
        setflags(channel->modes, bit);
    else
        clearflags(channel->modes, bit);
    return true;
}

// One MODE or OPMODE line being applied.
class tmodeparser {
public:
    // A bounce answers a server link: clientlimits off.
    tmodeparser(tchannel* c, tuser* l, tuser* s, int n, const tparams& p, bool op, bool clientlimits)
        : channel(c),
          link(l),
          source(s),
          count(n),
          params(p),
          opmode(op),
          fromserver(l && isserver(l)),
          localclient(clientlimits && !fromserver)
    {
    }

    // Parameter i as the parser reads it: empty past the line, past the
    // sixth mode parameter of a local client, and the line's last
    // parameter ends at its first blank.
    std::string param(int i) const
    {
        // Mode parameters start at index 3. A local client's limit at index 9 therefore allows six
        // of them, and because advance holds index at 9, every later letter reads an empty
        // parameter.
        if (i >= count || i >= static_cast<int>(params.size()) || (localclient && i >= 9)) return std::string();
        std::string_view p = params[i];
        // The last parameter may contain blanks, and only its first word counts as the mode
        // argument.
        if (i == count - 1) p = p.substr(0, p.find(' '));
        return std::string(p);
    }

    void advance()
    {
        ++index;
        if (localclient && index > 9) index = 9;
    }

    // apply(letter, adding) for each letter of the mode string ("+" and "-"
    // switch adding), each followed by the step past its parameter.
    template <typename F>
    void forletters(F apply)
    {
        const std::string modes = param(2);
        bool add = true;
        for (char c : modes) {
            if (c == '+' || c == '-') {
                add = c == '+';
                continue;
            }
            apply(c, add);
            // Index moves for every letter that takes a parameter, even when apply ignored it,
            // which keeps later letters aligned with their own parameters. "-l" takes none.
            if (modehasparam(c, add)) advance();
        }
    }

    void run();
    void bounce(bool deopsource);

private:
    void setsimplemode(char letter, std::uint32_t bit, bool add);
    void setmembermode(char letter, std::uint32_t bit, const std::string& target, bool add);
    void modeban(bool add);
    void modekey(bool add);
    void modelimit(bool add);
    void answer(int numeric, const std::string& text)
    {
        if (!fromserver) sendnumeric(source, numeric, text);
    }

    tchannel* channel;
    tuser* link;
    tuser* source;
    int count;
    const tparams& params;
    bool opmode;
    bool fromserver;
    bool localclient;
    bool isop = false;
    // Index of the next mode parameter, starting just after the mode string at param(2).
    int index = 3;
    // Set by each letter's handler. A letter left unhandled gets a 472 reply when the source is
    // not a server.
    bool handled = false;
    bool banschanged = false;
    // Only the first +l of a line takes effect.
    bool limitset = false;
};

void tmodeparser::setsimplemode(char letter, std::uint32_t bit, bool add)
{
    handled = true;
    if (switchmode(channel, bit, add)) modebufsimplemode(add, true, letter);
}

void tmodeparser::setmembermode(char letter, std::uint32_t bit, const std::string& name, bool add)
{
    handled = true;
    // A server names targets by numeric, and a client names them by nick.
    tuser* target = fromserver ? findbynumeric(name) : findclient(name);
    if (!target) {
        // An empty name, meaning the parameters ran out, is dropped without a reply.
        if (!name.empty()) answer(401, name);
        return;
    }
    tuserchan* m = finduserchan(target, channel);
    if (!m) {
        answer(441, target->name + " " + channel->name);
        return;
    }
    // Only 'v' skips the operator check. OPMODE and server sources bypass it for every letter.
    if (letter != 'v' && !isop && !fromserver && !opmode) {
        answer(482, channel->name);
        return;
    }
    bool has = (m->flags & bit) != 0;
    if (add) {
        if (has) return;
        modebufmembermode(1, true, letter, m);
        setflags(m->flags, bit);
        // A hidden delayed-join member becomes visible as soon as it gains a mode.
        revealmember(m);
    } else {
        if (!has) return;
        // Removing op from a service is refused with 484 for a client source that is not using
        // OPMODE.
        if (letter == 'o' && isservice(target) && !fromserver && !opmode) {
            answer(484, target->name + " " + channel->name);
            return;
        }
        modebufmembermode(0, true, letter, m);
        clearflags(m->flags, bit);
    }
}

void tmodeparser::modeban(bool add)
{
    handled = true;
    std::string text = param(index);
    if (text.empty()) return;
    // The mask is completed and cut to maxbanlen both before adding and before lookup, so a
    // removal text finds the stored form.
    std::string mask = completemask(text);
    if (mask.size() > maxbanlen) mask.resize(maxbanlen);
    if (add) {
        // Only a true result from addban is queued and marks the bans as changed.
        if (addban(source, channel, mask, opmode)) {
            modebufparammode(1, true, 'b', mask);
            banschanged = true;
        }
    } else if (tban* ban = findban(channel, mask)) {
        linklistdel(channel->bans, ban);
        delete ban;
        --channel->bancount;
        modebufparammode(0, true, 'b', mask);
        banschanged = true;
    }
}

void tmodeparser::modekey(bool add)
{
    // With no parameter left, k is consumed silently.
    if (index >= count) {
        handled = true;
        return;
    }
    handled = true;
    std::string key = cleanchannelkey(param(index));
    if (key.empty()) return;
    if (add) {
        // Replacing a key that is already set needs OPMODE or a server source. A client gets 467
        // instead.
        if (!channel->key.empty() && !opmode && !fromserver) {
            answer(467, channel->name);
            return;
        }
        if (key == channel->key) return;
        std::string before = channel->key;
        channel->key = key;
        modebufvaluemode(1, true, 'k', key, before);
    } else {
        // A client's -k must give the current key, compared with ircequal. A wrong key is dropped
        // without a reply.
        if (!ircequal(key, channel->key) && !opmode && !fromserver) return;
        // The removal is announced with the old key as its parameter.
        if (!channel->key.empty()) modebufvaluemode(0, true, 'k', channel->key, channel->key);
        channel->key.clear();
    }
}

void tmodeparser::modelimit(bool add)
{
    handled = true;
    std::string before = channel->limit > 0 ? inttostr(channel->limit) : std::string();
    if (add) {
        const std::int32_t n = readlimit(param(index));
        // Nothing changes when readlimit gives a value below 1, when the limit is the same, or
        // when a +l already took effect on this line.
        if (n < 1 || n == channel->limit || limitset) return;
        limitset = true;
        channel->limit = n;
        modebufvaluemode(1, true, 'l', inttostr(n), before);
    } else if (channel->limit > 0) {
        channel->limit = 0;
        modebufvaluemode(0, true, 'l', std::string(), before);
    }
}

void tmodeparser::run()
{
    // Operator status is read once, before any change on this line takes effect.
    isop = ischanop(source, channel);
    modebufbegin(source, channel, modebuftoservers | modebuftoclients | (opmode ? modebufopmode : 0));
    forletters([this](char c, bool add) {
        handled = false;
        switch (c) {
        case 'D':
            // Removing D is always allowed, but adding it needs the row to be enabled.
            // updatehiddenmode then queues a d change if hidden members' visibility moved with D.
            if (!add || !chanmodetable[chanmoderowD].disabled) {
                setsimplemode('D', cmodeD, add);
                updatehiddenmode(channel, true);
            }
            break;
        case 'b': modeban(add); break;
        // d follows only from D and the hidden-member count. The letter is accepted and otherwise
        // ignored.
        case 'd': handled = true; break;
        case 'k': modekey(add); break;
        case 'l': modelimit(add); break;
        case 'p':
        case 's': {
            // Never +p and +s at once.
            std::uint32_t other = c == 'p' ? cmodes : cmodep;
            // Example: "+p" on a +s channel first queues "-s", then "+p".
            if (add && (channel->modes & other)) setsimplemode(c == 'p' ? 's' : 'p', other, false);
            setsimplemode(c, c == 'p' ? cmodep : cmodes, add);
            break;
        }
        default:
            if (const tuserchanmodetable* row = finduserchanmoderow(c)) {
                if (!add || !row->disabled) setmembermode(c, row->bit, param(index), add);
            } else if (const tchanmodetable* row = findchanmoderow(c)) {
                // A disabled letter that is being added stays unhandled, as does any letter found
                // in neither table, and both draw a 472 reply.
                if (row->simple && (!add || !row->disabled)) setsimplemode(c, row->bit, add);
            }
            break;
        }
        if (!handled && !fromserver) sendnumeric(source, 472, std::string(1, c));
    });
    // Bans changed anywhere on this line clear the channel's ban cache once, after all letters are
    // processed.
    if (banschanged) clearbancache(channel);
    modebufend(false);
}

void tmodeparser::bounce(bool deopsource)
{
    // The reply goes through the source's route, or else through the given link. With neither,
    // nothing is queued.
    tuser* back = source->route ? source->route : link;
    if (!back) return;
    modebufbegin(back, channel, modebuftoservers | modebuftosourceonly);
    if (deopsource && isclient(source))
        if (tuserchan* m = finduserchan(source, channel)) modebufmembermode(0, true, 'o', m);

    forletters([this](char c, bool add) {
        if (c == 'b') {
            std::string mask = completemask(param(index));
            if (mask.size() > maxbanlen) mask.resize(maxbanlen);
            if (add) {
                // A new ban is undone only when no existing ban covers its mask. When a covering
                // ban exists, nothing is queued for it.
                if (!findcoveringban(channel, mask)) {
                    // The other side dropped the bans its new one covers.
                    modebufparammode(0, true, 'b', mask);
                    tbanmask parsed = parsebanmask(mask);
                    // Each ban held here that the bounced mask covers is queued to be added back.
                    for (tban* b = channel->bans; b; b = nextban(b))
                        if (banmaskmatch(parsed, b->parsed)) modebufparammode(1, true, 'b', b->mask);
                }
            } else if (tban* ban = findban(channel, mask)) {
                // An unban of a ban this channel holds is answered by adding back the stored text.
                modebufparammode(1, true, 'b', ban->mask);
            }
        } else if (c == 'k') {
            std::string given = cleanchannelkey(param(index));
            // The given key is withdrawn first, and then any key this side holds is set again.
            if (add && !given.empty()) modebufvaluemode(0, true, 'k', given, given);
            if (!channel->key.empty()) modebufparammode(1, true, 'k', channel->key);
        } else if (c == 'l') {
            // "+l" is answered with this channel's limit, or with "-l" when there is none. "-l" is
            // answered with the limit only when one is set.
            if (add)
                channel->limit > 0 ? modebufparammode(1, true, 'l', inttostr(channel->limit))
                                   : modebufparammode(0, true, 'l', std::string());
            else if (channel->limit > 0)
                modebufparammode(1, true, 'l', inttostr(channel->limit));
        } else if (const tuserchanmodetable* row = finduserchanmoderow(c)) {
            // Targets are read as numerics, because a bounce answers a server.
            tuser* target = findbynumeric(param(index));
            if (tuserchan* m = finduserchan(target, channel)) {
                bool has = (m->flags & row->bit) != 0;
                // has gives the direction to restore. For example, a "+o" for a member who is not
                // op here queues "-o".
                if (add != has) modebufmembermode(has, true, c, m);
            }
        } else if (const tchanmodetable* row = findchanmoderow(c)) {
            bool has = (channel->modes & row->bit) != 0;
            if (add != has) modebufsimplemode(has, true, c);
        }
    });
    modebufend(false);
}

}  // namespace

// ---- Tables and texts ------------------------------------------------------

void setchanmodeswitches()
{
    for (tchanmodetable& row : chanmodetable) {
        switch (row.letter) {
        // Each row's disabled flag is set from its configuration switch. Rows not listed are
        // always enabled.
        case 'r': row.disabled = !u21011features; break;
        case 'c':
        case 'C':
        case 'N':
        case 'u': row.disabled = !QnetModes; break;
        case 'D':
        case 'd': row.disabled = !DelayedJoin; break;
        default: row.disabled = false; break;
        }
    }
    userchanmodetable[userchanmoderowh].disabled = !HalfOp;
    cachedallchanmodes.clear();
    cachedisupportchanmodes.clear();
}

const std::string& allchanmodes()
{
    // Built once after each setchanmodeswitches call, from "bkl" plus every enabled letter in both
    // tables.
    if (cachedallchanmodes.empty()) {
        std::string s = "bkl";
        for (const tchanmodetable& row : chanmodetable)
            if (!row.disabled) s += row.letter;
        for (const tuserchanmodetable& row : userchanmodetable)
            if (!row.disabled) s += row.letter;
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        // The letters are sorted case-insensitively, with the lower-case letter of a pair first.
        // For example, b, k, l, c and C sort to "bcCkl".
        std::sort(s.begin(), s.end(), [&](char a, char b) {
            if (lower(a) != lower(b)) return lower(a) < lower(b);
            return a > b;  // the lower-case letter ('a' > 'A') first
        });
        cachedallchanmodes = s;
    }
    return cachedallchanmodes;
}

const std::string& isupportchanmodes()
{
    if (cachedisupportchanmodes.empty()) {
        // The b, k and l groups come first, then every enabled channel-table letter in table
        // order.
        std::string s = "b,k,l,";
        for (const tchanmodetable& row : chanmodetable)
            if (!row.disabled) s += row.letter;
        cachedisupportchanmodes = s;
    }
    return cachedisupportchanmodes;
}

std::string isupportprefix()
{
    std::string letters;
    std::string prefixes;
    // Walking the rows backward gives "(ohv)@%+" when all three are enabled and "(ov)@+" when
    // halfop is disabled.
    for (int i = userchanmoderowcount - 1; i >= 0; --i) {
        if (userchanmodetable[i].disabled) continue;
        letters += userchanmodetable[i].letter;
        prefixes += userchanmodetable[i].prefix;
    }
    return "(" + letters + ")" + prefixes;
}

std::string chanmodestring(const tchannel* channel, int show) { return modestring(channel, show, 0); }

bool modehasparam(char letter, bool adding)
{
    switch (letter) {
    case 'b':
    case 'k':
    case 'o':
    case 'h':
    case 'v': return true;
    // Only an added l takes a parameter, so "-l" leaves the next parameter for the next letter.
    case 'l': return adding;
    default: return false;
    }
}

std::string cleanchannelkey(std::string_view key)
{
    // Example: ":ab,c" gives "ab". Leading colons are skipped, the scan stops at a control byte,
    // blank, comma or DEL, and the result is cut to maxkeylen. A text made only of colons gives an
    // empty key, which the callers ignore.
    std::size_t start = key.find_first_not_of(':');
    if (start == std::string_view::npos) return std::string();
    key.remove_prefix(start);
    std::size_t end = 0;
    while (end < key.size()) {
        auto c = static_cast<unsigned char>(key[end]);
        if (c <= ' ' || c == ',' || c == 0x7F) break;
        ++end;
    }
    return std::string(key.substr(0, std::min(end, maxkeylen)));
}

// ---- Applying modes --------------------------------------------------------

void channelmode(tchannel* channel, tuser* link, tuser* source, int count, const tparams& params, bool opmode)
{
    if (!channel || !source) return;
    // Client limits are requested here. They apply only when link is not a server, because
    // localclient requires a non-server link.
    tmodeparser(channel, link, source, count, params, opmode, true).run();
}

void bouncechannelmode(tchannel* channel, tuser* source, tuser* link, int count, const tparams& params, bool deopsource)
{
    if (!channel || !source) return;
    // Built without opmode or client limits. bounce still prefers the source's route over this
    // link.
    tmodeparser parser(channel, link ? link : source->route, source, count, params, false, false);
    parser.bounce(deopsource);
}

// ---- Delayed join ----------------------------------------------------------

void updatehiddenmode(tchannel* channel, bool queue)
{
    // Mode d is wanted exactly when some members are hidden and D is off. Since switchmode reports
    // no change otherwise, nothing is queued when the state is already right.
    bool want = channel->hiddencount > 0 && !(channel->modes & cmodeD);
    if (switchmode(channel, cmoded, want) && queue) modebufsimplemode(want, false, 'd');
}

void revealmember(tuserchan* membership)
{
    // A null membership, or a member that is already visible, needs nothing done.
    if (!membership || !(membership->flags & mfhidden)) return;
    tchannel* channel = membership->channel;
    clearflags(membership->flags, mfhidden);
    --channel->hiddencount;
    // The other members, but not the user, get the JOIN line at this point.
    sendtochannelbut(membership->user, channel, clientprefix(membership->user, "JOIN") + ":" + channel->name);
    // Without me there is no source to start a mode buffer from, so d is updated without being
    // queued.
    if (!me) {
        updatehiddenmode(channel, false);
        return;
    }
    modebufbegin(me, channel, modebuftoclients);
    updatehiddenmode(channel, true);
    modebufend(false);
}

// ---- Burst -----------------------------------------------------------------

namespace {

// A member line is sent once it passes 500 bytes. A ban is moved to a new line when appending it
// would pass 507 bytes, not counting the separator.
constexpr std::size_t burstmemberbreak = 500;
constexpr std::size_t burstbanbreak = 507;

// The member word suffix of a group (flags & 7): letters in the order o, h, v.
std::string groupletters(std::uint32_t group)
{
    std::string s;
    if (group & mfop) s += 'o';
    if (group & mfhalfop) s += 'h';
    if (group & mfvoice) s += 'v';
    return s;
}

void burstchannel(tuser* link, const tchannel* channel)
{
    // Every B line for this channel starts with this prefix. Only the first line also carries the
    // modes, shown with the real key.
    const std::string prefix = me->numeric + " B " + channel->name + " " + inttostr(channel->creationts);
    // Mode d says hidden members remain here; the other side keeps its own.
    std::string line = prefix + modestring(channel, 1, cmoded);

    bool first = true;
    std::uint32_t lastgroup = 0;
    // Members are written in the order of their low three flag bits, groups 0 through 7. A group's
    // letters are therefore added only at its first member on a line, as in "AB,CD:o,EF". Because
    // lastgroup resets after a split, the letters are repeated on the new line.
    for (std::uint32_t group = 0; group < 8; ++group) {
        for (const tuserchan* m = channel->members; m; m = nextmember(m)) {
            if ((m->flags & 7) != group) continue;
            // Once a line passes the limit, it is sent and a fresh one begins from the bare
            // prefix, without the modes.
            if (line.size() > burstmemberbreak) {
                sendline(link, line);
                line = prefix;
                first = true;
                lastgroup = 0;
            }
            line += first ? ' ' : ',';
            first = false;
            line += m->user->numeric;
            if (group != lastgroup) {
                line += ':';
                line += groupletters(group);
                lastgroup = group;
            }
        }
    }

    bool firstban = true;
    for (const tban* b = channel->bans; b; b = nextban(b)) {
        if (line.size() + b->mask.size() > burstbanbreak) {
            sendline(link, line);
            line = prefix;
            firstban = true;
        }
        // Each line's ban list opens with " :%", and the bans after it on the same line are
        // separated by blanks.
        line += firstban ? " :%" : " ";
        firstban = false;
        line += b->mask;
    }
    // The last line is always sent, even for a channel with no members or bans.
    sendline(link, line);

    // The topic follows as a T line when TopicBurst is set and the channel has a topic.
    if (TopicBurst && !channel->topic.empty())
        sendline(link, me->numeric + " T " + channel->name + " " + inttostr(channel->creationts) + " " +
                           inttostr(channel->topictime) + " :" + channel->topic);
}

}  // namespace

void burstchannels(tuser* link)
{
    if (!link || !me) return;
    // Channels flagged cflocal are never sent to the link.
    for (const tchannel* c = channellist; c; c = nextchannel(c))
        if (!(c->flags & cflocal)) burstchannel(link, c);
}
