/*
 * Answers LIST. Named channels are answered at once; otherwise the whole channel list is walked
 * through filters, paced by the asker's send queue. cmdlist parses the filters into a
 * tlistinprogress, links it into listsinprogress and onto the user, attaches the socket's
 * data-sent callback and starts listcontinue. Each later data-sent event calls listcontinue again,
 * until the cursor runs off the list and listend sends 323, detaches the callback and frees the
 * listing. listchanneldeleted must run before a channel leaves the list so that no cursor is left
 * standing on it.
 */
#include "commands/client/v_list.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

tlistinprogress* listsinprogress = nullptr;

namespace {

// C and T arguments at or above this value are taken as timestamps, smaller ones as minutes before
// now.
constexpr std::int64_t absolutetime = 80000000;
// topicbefore at this value marks that no T> filter was given; only then may channels without a
// topic pass.
constexpr std::int32_t notopicfilter = std::numeric_limits<std::int32_t>::max();

std::int32_t clamp32(std::int64_t value)
{
    // Keeps filter values in the 32-bit range so they compare with channel fields; 9999999999
    // becomes 2147483647.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// The decimal number at the start of text (at most 10 characters, an
// optional sign), 0 when it is none. Ten digits fit 64 bits, so nothing
// overflows; the caller clamps.
std::int64_t filternumber(std::string_view text)
{
    // A non-digit anywhere fails the whole number: "12abc" gives 0, "-5" gives -5, and "+" or ""
    // give 0.
    text = text.substr(0, 10);
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) return 0;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

void sendlistline(tuser* user, const tchannel* channel)
{
    std::string text = channel->name;
    text += ' ';
    text += inttostr(channel->membercount);
    text += " :";
    text += channel->topic;
    sendfromme(user, 1322, text);
}

void sendlisthead(tuser* user) { sendfromme(user, 1321, "Channel :Users  Name"); }

// The usage text of LIST (^B bold, ^_ underline).
void sendlistusage(tuser* user)
{
    static const char* const usage[] = {
        ":Usage: \2/QUOTE LIST\2 \37parameters\37",
        ":Where \37parameters\37 is a space or comma seperated list of one or more of:",
        ": \2<\2\37max_users\37    ; Show all channels with less than \37max_users\37.",
        ": \2>\2\37min_users\37    ; Show all channels with more than \37min_users\37.",
        ": \2C<\2\37max_minutes\37 ; Channels that exist less than \37max_minutes\37.",
        ": \2C>\2\37min_minutes\37 ; Channels that exist more than \37min_minutes\37.",
        ": \2T<\2\37max_minutes\37 ; Channels with a topic last set less than \37max_minutes\37 ago.",
        ": \2T>\2\37min_minutes\37 ; Channels with a topic last set more than \37min_minutes\37 ago.",
        ":Example: LIST <3,>1,C<10,T>0  ; 2 users, younger than 10 min., topic set.",
    };
    for (const char* line : usage) sendfromme(user, 1334, line);
}

// LIST <channel>[,<channel>...]: +s channels only to their members.
void listnamed(tuser* source, const std::string& names)
{
    sendlisthead(source);
    std::size_t pos = 0;
    for (std::string name = nexttoken(names, ',', pos); !name.empty(); name = nexttoken(names, ',', pos)) {
        const tchannel* channel = findnamedchannel(source, name);
        // Unknown names are skipped silently, and secret channels are shown only to their members.
        if (channel && (!chanissecret(channel) || ismember(source, channel))) sendlistline(source, channel);
    }
    sendnumeric(source, 323);
}

enum class tfilterresult { ok, unrecognised, denied };

// Applies one filter token (upper case) to the filters of listing.
tfilterresult applyfilter(tlistinprogress& listing, const tuser* source, std::string_view token)
{
    if (token.empty()) return tfilterresult::unrecognised;
    if (token[0] == '<') {
        // "<N" sets maxusers and ">N" sets minusers. Both are strict in listshows, so "<3" shows
        // channels with at most 2 members.
        listing.maxusers = clamp32(filternumber(token.substr(1)));
        return tfilterresult::ok;
    }
    if (token[0] == '>') {
        listing.minusers = clamp32(filternumber(token.substr(1)));
        return tfilterresult::ok;
    }
    // "C<10" sets createdafter to ten minutes ago, because fewer minutes means a later time. "T>0"
    // sets topicbefore to now, which also excludes channels without a topic.
    if (token.size() >= 2 && (token[0] == 'C' || token[0] == 'T') && (token[1] == '<' || token[1] == '>')) {
        const std::int32_t bound = listtimearg(filternumber(token.substr(2)));
        if (token[0] == 'C')
            (token[1] == '<' ? listing.createdafter : listing.createdbefore) = bound;
        else if (token[1] == '<')
            listing.topicafter = bound;
        else  // the default stays the mark of "no T> filter", which wants no topic
            listing.topicbefore = std::min(bound, notopicfilter - 1);
        return tfilterresult::ok;
    }
    // "S" is recognised only while ListSecretChannels is on; otherwise it counts as unknown and
    // brings the usage text. Without privlistsecret the whole LIST stops with 481.
    if (token == "S" && ListSecretChannels) {
        if (!haspriv(source, privlistsecret)) return tfilterresult::denied;
        setflags(listing.flags, listflagsecret);
        return tfilterresult::ok;
    }
    return tfilterresult::unrecognised;
}

// Whether the listing shows channel (visibility and every filter).
bool listshows(const tlistinprogress& listing, const tchannel* c)
{
    // A secret channel is visible only with the S flag or when canseechannel allows it for the
    // asker.
    const bool visible = !chanissecret(c) || (listing.flags & listflagsecret) || canseechannel(listing.user, c);
    if (!visible) return false;
    if (c->membercount <= listing.minusers || c->membercount >= listing.maxusers) return false;
    // Any T> filter requires a topic.
    if (listing.topicbefore < notopicfilter && c->topic.empty()) return false;
    if (c->topictime <= listing.topicafter || c->topictime >= listing.topicbefore) return false;
    return c->creationts > listing.createdafter && c->creationts < listing.createdbefore;
}

void setdatasent(tuser* user, bool on)
{
    // Nothing changes when the user has no socket.
    if (TQsocket* socket = getsocket(user)) socket->ondatasent = on ? tsc::ondatasent : nullptr;
}

}  // namespace

// Only the link is removed here; freelisting clears the user's pointer.
tlistinprogress::~tlistinprogress() { linklistdel(listsinprogress, this); }

std::int32_t listtimearg(std::int64_t n)
{
    // At irctime 1000000000, n=30 gives 999998200; n=90000000 is used as it stands.
    if (n >= absolutetime) return clamp32(n);
    return clamp32(irctime - n * 60);
}

// LIST: 321, 322 lines and 323; the usage text (334) for an unknown filter;
// 481 for "S" without the privilege.
void cmdlist(tuser*, tuser* source, int count, const tparams& params)
{
    const bool hasfirst = count >= 2 && !params[1].empty();

    // 1.
    if (source->listing) {
        // A running listing stops on a bare LIST or on LIST STOP; any other LIST is ignored while
        // one runs.
        if (!hasfirst || ircupper(params[1]) == "STOP") listend(source);
        return;
    }

    // 2.
    if (hasfirst && ischanprefix(params[1][0])) {
        // A first parameter starting with a channel prefix lists only those names, with no
        // filters.
        listnamed(source, params[1]);
        return;
    }

    // 3.
    auto listing = std::make_unique<tlistinprogress>();
    bool unrecognised = false;
    // Filters may be split by commas within a parameter and spread across parameters. They are
    // upper-cased, so "c<10" works, and a later filter of the same kind overwrites an earlier one.
    for (int i = 1; i < count; ++i) {
        const std::string& words = params[static_cast<std::size_t>(i)];
        std::size_t pos = 0;
        for (std::string token = nexttoken(words, ',', pos); !token.empty(); token = nexttoken(words, ',', pos)) {
            switch (applyfilter(*listing, source, ircupper(token))) {
            case tfilterresult::ok: break;
            case tfilterresult::unrecognised: unrecognised = true; break;
            // Returning drops the unique_ptr, which frees the listing before it was ever linked.
            case tfilterresult::denied: sendnumeric(source, 481); return;
            }
        }
    }

    // 4.
    if (unrecognised) {
        // One unknown token, even among valid ones, gives only the usage text and no listing.
        sendlistusage(source);
        return;
    }

    // 5.
    if (listing->flags & listflagsecret)
        senddesynchfromme("LIST S by " + source->name + "[" + source->username + "@" + source->host + "]");

    // 6.
    listing->user = source;
    listing->cursor = channellist;
    // Ownership passes from the unique_ptr to source->listing; deleting the listing also unlinks
    // it.
    tlistinprogress* running = listing.release();
    linklistadd(listsinprogress, running);
    source->listing = running;

    // 7.-9.
    sendlisthead(source);
    // The callback is attached before the first batch, so a pause resumes on the next data-sent
    // event.
    setdatasent(source, true);
    listcontinue(source);
}

void listcontinue(tuser* user)
{
    tlistinprogress* listing = user ? user->listing : nullptr;
    if (!listing) return;
    bool paused = false;
    while (listing->cursor && !paused) {
        const tchannel* channel = listing->cursor;
        if (listshows(*listing, channel)) {
            sendlistline(user, channel);
            // The pause is checked only after a line is sent, and the cursor still moves past that
            // channel, so no channel is sent twice.
            paused = queuedbytes(user) > listpause;
        }
        listing->cursor = nextchannel(channel);
    }
    // Reaching the end within this call finishes the listing at once.
    if (!listing->cursor) listend(user);
}

void listend(tuser* user)
{
    if (!user || !user->listing) return;
    sendnumeric(user, 323);
    setdatasent(user, false);
    freelisting(user);
}

void freelisting(tuser* user)
{
    if (!user) return;
    // delete runs the destructor, which takes the listing out of listsinprogress.
    delete user->listing;
    user->listing = nullptr;
}

void listchanneldeleted(tchannel* channel)
{
    for (tlinklist* n = listsinprogress; n; n = n->next) {
        auto* listing = static_cast<tlistinprogress*>(n);
        // Cursors are moved rather than cleared, so those listings go on from the next channel.
        if (listing->cursor == channel) listing->cursor = nextchannel(channel);
    }
}
