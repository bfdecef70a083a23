/*
 * Merges one BURST line into the local channel of that name, creating the channel if needed.
 * compare decides the outcome from the two creation timestamps. When this side loses, the channel
 * takes the sender's timestamp, may first kick its local members, and drops its modes, bans and
 * topic. The remaining words are then read in order: '+' mode words, member words, and a final '%'
 * ban word. Each accepted change is queued in the mode buffer between modebufbegin and modebufend.
 * The accepted words are gathered in relay, which is rebuilt into the B line sent on to the other
 * servers.
 */
#include "commands/server/v_burst.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

namespace {

constexpr std::size_t maxbanword = 500;
constexpr std::size_t maxmemberletters = 10;

enum class tverdict { welose, theylose, merge };

// A timestamp of 0 means the side has none, as with a channel just created here. Examples: ours
// 100 and theirs 50 gives welose; ours 0 and theirs 50 gives welose; ours 50 and theirs 100 gives
// theylose. Equal values, or both 0, give merge.
tverdict compare(std::int64_t ours, std::int64_t theirs)
{
    if ((ours == 0 && theirs > 0) || (theirs > 0 && theirs < ours)) return tverdict::welose;
    if ((theirs == 0 && ours > 0) || (ours > 0 && ours < theirs)) return tverdict::theylose;
    return tverdict::merge;
}

void closelink(tuser* link, std::string reason)
{
    // The reason is set before destroyuser so that the exit reports it.
    link->quitreason = std::move(reason);
    destroyuser(link);
}

const std::string& wordat(int index, int count, const tparams& params)
{
    // The static empty string keeps the returned reference valid when the index is past count.
    static const std::string none;
    return index < count ? params[static_cast<std::size_t>(index)] : none;
}

// The membership letters in the order they are written, with their bits.
struct tmemberletter {
    char letter;
    std::uint32_t bit;
};
constexpr tmemberletter memberletters[] = {{'o', mfop}, {'h', mfhalfop}, {'v', mfvoice}};

bool memberletterenabled(char letter)
{
    for (const tuserchanmodetable& row : userchanmodetable)
        if (row.letter == letter) return !row.disabled;
    // A letter missing from the table counts as disabled.
    return false;
}

std::uint32_t parsememberletters(std::string_view letters)
{
    std::uint32_t bits = 0;
    // Only the first 10 letters are read, and unknown or disabled letters are ignored; "ov" gives
    // mfop | mfvoice.
    for (const char c : letters.substr(0, maxmemberletters))
        for (const tmemberletter& m : memberletters)
            if (c == m.letter && memberletterenabled(c)) bits |= m.bit;
    return bits;
}

void appendmemberletters(std::string& out, std::uint32_t bits)
{
    out += ':';
    // The letters are always written in o, h, v order, whatever order they arrived in.
    for (const tmemberletter& m : memberletters)
        if (bits & m.bit) out += m.letter;
}

// The channel mode row of a letter that is not disabled; null otherwise.
const tchanmodetable* chanmoderow(char letter)
{
    for (const tchanmodetable& row : chanmodetable)
        if (row.letter == letter) return row.disabled ? nullptr : &row;
    return nullptr;
}

// With NetriderKick, a newer side that closes the channel (i, or another
// key) first kicks every local member: nobody rides in on the split.
bool netriderwanted(const tchannel* channel, int count, const tparams& params)
{
    // The first two parameters are the channel and the timestamp. A '+k' counts only when the word
    // after the mode word differs from the channel's current key.
    for (int i = 3; i < count; ++i) {
        const std::string& word = params[static_cast<std::size_t>(i)];
        if (word.empty() || word[0] != '+') continue;
        if (word.find('i') != std::string::npos) return true;
        if (word.find('k') != std::string::npos && wordat(i + 1, count, params) != channel->key) return true;
    }
    return false;
}

void netriderkicks(tchannel* channel)
{
    std::vector<tuser*> locals;
    // The members are collected first because deluserchan removes entries from the list being
    // walked.
    for (const tlocalmember* n = channel->localmembers; n; n = nextlocal(n)) locals.push_back(n->user());
    const bool keep = keepemptychannels;
    // keepemptychannels stays on while the members are removed, and its previous value is restored
    // afterwards, because the burst goes on using this channel.
    keepemptychannels = true;
    for (tuser* member : locals) {
        sendline(member, clientprefix(me, "KICK") + channel->name + " " + member->name + " :Net Rider");
        sendtoservers(me, p10prefix(me, "K") + channel->name + " " + member->numeric + " :Net Rider");
        deluserchan(member, channel);
    }
    keepemptychannels = keep;
}

// The losing side's state goes: limit, key, simple modes, member modes,
// bans, invites and topic.
void dropchannelstate(tchannel* channel)
{
    if (channel->limit > 0) {
        // The limit is queued as a removal carrying its old value.
        modebufvaluemode(0, false, 'l', std::string(), inttostr(channel->limit));
        channel->limit = 0;
    }
    if (!channel->key.empty()) {
        modebufvaluemode(0, false, 'k', channel->key, channel->key);
        channel->key.clear();
    }
    const std::uint32_t oldbits = channel->modes;
    // Every table mode bit is cleared, and the change is queued as a single diff against the old
    // bits.
    for (const tchanmodetable& row : chanmodetable) channel->modes &= ~row.bit;
    updatehiddenmode(channel, false);
    modebufmodediff(oldbits, channel->modes, false);

    // Each member's o, h and v are queued as removals before the flags are cleared.
    for (tuserchan* m = channel->members; m; m = nextmember(m)) {
        if (m->flags & mfvoice) modebufmembermode(0, false, 'v', m);
        if (m->flags & mfhalfop) modebufmembermode(0, false, 'h', m);
        if (m->flags & mfop) modebufmembermode(0, false, 'o', m);
        clearflags(m->flags, mfop | mfhalfop | mfvoice);
    }
    // delban unlinks the head each time, so the loop ends once the list is empty.
    while (tban* b = channel->bans) {
        modebufparammode(0, false, 'b', b->mask);
        delban(channel, b);
    }
    channel->bancount = 0;
    while (tinvite* inv = channel->invites) delinvite(inv->user, channel, inv);
    // Local members see an empty TOPIC from this server.
    if (!channel->topic.empty()) {
        channel->topic.clear();
        channel->topicsetter.clear();
        channel->topictime = 0;
        sendtochannel(channel, clientprefix(me, "TOPIC") + channel->name + " :");
    }
}

// A mode word and the parameter words its k and l take (from index i on);
// returns the index after the last word consumed. Without apply (the
// sender lost) the words are only skipped, and not relayed either.
int applymodeword(tchannel* channel, int i, int count, const tparams& params, bool apply, std::string& relay)
{
    const std::string& word = params[static_cast<std::size_t>(i)];
    const std::uint32_t oldbits = channel->modes;
    if (apply) {
        relay += ' ';
        relay += word;
    }
    // The k and l letters each take the next unread word, in order, so "+kl key 10" takes "key"
    // and then "10". When a parameter is missing, next does not move and the value is empty.
    int next = i + 1;
    for (const char c : word) {
        if (c != 'k' && c != 'l') {
            // Modes are only added here; an unknown or disabled letter, or a word that is not
            // applied, changes nothing.
            if (const tchanmodetable* row = apply ? chanmoderow(c) : nullptr) channel->modes |= row->bit;
            continue;
        }
        const bool present = next < count;
        const std::string& value = wordat(next, count, params);
        if (present) ++next;
        if (!apply) continue;
        if (present) {
            relay += ' ';
            relay += value;
        }
        if (c == 'l') {
            const std::int32_t n = readlimit(value);
            // The limit only rises. With ours 20 and theirs 10 it stays 20. With ours 0 and theirs
            // 10 it becomes 10, queued with an empty old value.
            if (n > 0 && n > channel->limit) {
                const std::string before = channel->limit > 0 ? inttostr(channel->limit) : std::string();
                channel->limit = n;
                modebufvaluemode(1, false, 'l', inttostr(n), before);
            }
        } else {
            // The larger key wins; a key replaced by a larger one changes silently.
            const std::string key = cleanchannelkey(value);
            if (channel->key < key) {
                // A key is announced, as "*", only when there was no key before.
                if (channel->key.empty()) modebufparammode(1, false, 'k', "*");
                channel->key = key;
            }
        }
    }
    if (apply) {
        updatehiddenmode(channel, false);
        modebufmodediff(oldbits, channel->modes, false);
    }
    return next;
}

void applybanword(tuser* source, tchannel* channel, const std::string& word)
{
    // The leading '%' is skipped and at most 500 characters are read.
    const std::string_view text = std::string_view(word).substr(1, maxbanword);
    std::size_t pos = 0;
    for (std::string token = nexttoken(text, ' ', pos); !token.empty(); token = nexttoken(text, ' ', pos)) {
        const std::string mask = completemask(token).substr(0, maxbanlen);
        // A mask is queued only when addban reports that it was added.
        if (addban(source, channel, mask, true)) modebufparammode(1, false, 'b', mask);
    }
}

// One member word. False when the link was closed (a numeric that is no client).
bool applymemberword(tuser* link, tuser* source, tchannel* channel, const std::string& word, bool theylose,
                     std::string& relay)
{
    // out rebuilds the word from the members that were accepted; current carries letters over to
    // the following items until the next colon.
    std::string out;
    std::uint32_t current = 0;
    std::uint32_t written = 0;
    std::size_t pos = 0;
    for (std::string item = nexttoken(word, ',', pos); !item.empty(); item = nexttoken(word, ',', pos)) {
        const std::size_t colon = item.find(':');
        const std::string_view numeric = std::string_view(item).substr(0, colon);
        // In "AAA:o,AAB", AAB inherits o. When the sender lost, its letters are ignored and
        // current stays 0.
        if (colon != std::string::npos && !theylose)
            current = parsememberletters(std::string_view(item).substr(colon + 1));
        tuser* user = findbynumeric(numeric);
        // Unknown numerics, and users not reached through the sender's route, are skipped without
        // being relayed.
        if (!user || user->route != source->route) continue;
        if (!isclient(user)) {
            // Whatever is already queued is flushed before the link closes, which is why the
            // caller returns at once.
            modebufend(true);
            closelink(link, "received BURST, numeric isn't a client");
            return false;
        }
        tuserchan* m = finduserchan(user, channel);
        const bool joined = m == nullptr;
        if (joined) m = adduserchan(user, channel);
        // A member named twice gets no second membership, only modes it lacks.
        for (const tmemberletter& ml : memberletters)
            if ((current & ml.bit) && !(m->flags & ml.bit)) modebufmembermode(1, false, ml.letter, m);
        setflags(m->flags, current);
        if (joined) {
            // On a +D channel, a member without modes joins hidden: no JOIN is shown, and the
            // channel's hiddencount goes up.
            if ((channel->modes & cmodeD) && current == 0) {
                setflags(m->flags, mfhidden);
                ++channel->hiddencount;
            } else {
                sendtochannelbut(user, channel, clientprefix(user, "JOIN") + ":" + channel->name);
            }
        }
        if (!out.empty()) out += ',';
        out += user->numeric;
        // Letters are written only when they change, so "AAA:o,AAB:o" relays as "AAA:o,AAB".
        if (current != written) {
            appendmemberletters(out, current);
            written = current;
        }
    }
    if (!out.empty()) {
        relay += ' ';
        relay += out;
    }
    return true;
}

}  // namespace

void cmdburst(tuser* link, tuser* source, int count, const tparams& params)
{
    // 1-5. Checks.
    if (!isserver(source) || !source->server) return closelink(link, "received BURST message, origin is a user");
    if (count < 3 || params[2].empty())
        return closelink(link, "Received BURST from " + source->name + ", not enough params");
    const std::string& given = params[1];
    // Channel names starting with '+' are ignored without closing the link.
    if (!given.empty() && given[0] == '+') return;
    if (given.empty() || given[0] == '&' || !validchannelname(given))
        return closelink(link, "Received BURST from " + source->name + " for " + given);
    // BURST is accepted only while the sender is still bursting, or from a U-lined server.
    if (!(source->server->flags & (sfuline | sfbursting)))
        return closelink(link, "Received BURST from " + source->name + ", after netburst completion");

    // 1-2. The channel and the verdict.
    const std::string name = given.substr(0, static_cast<std::size_t>(ChanNameLen));
    tchannel* channel = findchannel(name);
    // A channel created here keeps ours at 0, so any positive timestamp from the sender makes this
    // side lose and take it.
    std::int64_t ours = 0;
    if (channel) {
        ours = channel->creationts;
    } else {
        channel = newchannel();
        setchannelname(channel, name);
    }
    const std::int64_t theirs = readtimestamp(params[2]);
    const tverdict verdict = compare(ours, theirs);
    if (verdict == tverdict::welose) channel->creationts = theirs;

    // 3. Net Rider kicks.
    if (verdict == tverdict::welose && NetriderKick && netriderwanted(channel, count, params)) netriderkicks(channel);

    // 4-5. The mode buffer; the losing side's state goes.
    modebufbegin(source, channel, modebuftoclients);
    if (verdict == tverdict::welose) dropchannelstate(channel);

    // 6. The words.
    const bool theylose = verdict == tverdict::theylose;
    std::string relay;
    // The loop stops at the first empty word; a ban word always ends it.
    for (int i = 3; i < count && !params[static_cast<std::size_t>(i)].empty();) {
        const std::string& word = params[static_cast<std::size_t>(i)];
        if (word[0] == '+') {
            i = applymodeword(channel, i, count, params, !theylose, relay);
            continue;
        }
        if (word[0] == '%') {
            if (!theylose) {
                relay += " :";
                relay += word;
                applybanword(source, channel, word);
            }
            break;
        }
        if (!applymemberword(link, source, channel, word, theylose, relay)) return;
        ++i;
    }

    // 7-10. Flush, relay, ban cache, an empty channel.
    modebufend(true);
    // The relayed timestamp is the one the verdict settled on.
    sendtoservers(source, p10prefix(source, "B") + channel->name + " " + inttostr(channel->creationts) + relay);
    clearbancache(channel);
    // A channel left without members is destroyed only once no server is bursting.
    if (!channel->members && burstingservers <= 0) channel->destroy();
}
