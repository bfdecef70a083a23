/*
 * Handles SILENCE from local clients and from server links, and AWAY. Each user's silence entries
 * form a linked list at tuser::silences, which addsilence and delsilence keep free of entries
 * covered by another, comparing parsed masks with banmaskmatch. The command handlers around them
 * decide what is echoed to the client and what is passed to other servers. AWAY stores the text on
 * the user and reports each change to the servers.
 */
#include "commands/client/v_away.h"

#include <string>

#include "core/vbanmask.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vuser.h"

namespace {

// Longest mask taken from a local SILENCE, and from a server's deletion.
constexpr std::size_t maxlocalmask = 63;
constexpr std::size_t maxservermask = 500;

tsilence* nextsilence(const tsilence* s) { return static_cast<tsilence*>(s->next); }

// Walks the whole list; cmdsilence compares the count with maxsilences before each addition.
int silencecount(const tuser* user)
{
    int n = 0;
    for (const tsilence* s = user->silences; s; s = nextsilence(s)) ++n;
    return n;
}

// Frees every entry of user's list that parsed covers; true when any went.
bool removecovered(tuser* user, const tbanmask& parsed)
{
    bool removed = false;
    // next is read before the entry is unlinked and deleted, since s->next cannot be read
    // afterwards.
    for (tsilence* s = user->silences; s;) {
        tsilence* next = nextsilence(s);
        if (banmaskmatch(parsed, s->parsed)) {
            linklistdel(user->silences, s);
            delete s;
            removed = true;
        }
        s = next;
    }
    return removed;
}

// 271 per entry of user's list, then 272, to asker.
void listsilences(tuser* asker, const tuser* user)
{
    for (const tsilence* s = user->silences; s; s = nextsilence(s)) sendfromme(asker, 1271, user->name + " " + s->mask);
    sendnumeric(asker, 272, user->name);
}

// A parameter without any of these characters and without a leading + or - is taken as a nick
// whose list is shown.
bool hasmaskchar(std::string_view text) { return text.find_first_of("*?.@!") != std::string_view::npos; }

}  // namespace

bool addsilence(tuser* user, std::string_view mask)
{
    const std::string completed = completemask(mask);
    tbanmask parsed = parsebanmask(completed);
    // Existing entries are tried as the wider mask first: an existing "*!*@*" refuses any new
    // mask, while a new "*!*@*" first removes every narrower entry.
    for (const tsilence* s = user->silences; s; s = nextsilence(s))
        if (banmaskmatch(s->parsed, parsed)) return false;
    removecovered(user, parsed);
    auto* entry = new tsilence;
    entry->mask = completed;
    entry->parsed = std::move(parsed);
    linklistadd(user->silences, entry);
    return true;
}

bool delsilence(tuser* user, std::string_view mask) { return removecovered(user, parsebanmask(completemask(mask))); }

void cmdsilence(tuser*, tuser* source, int count, const tparams& params)
{
    const std::string_view param = count >= 2 ? std::string_view(params[1]) : std::string_view();
    if (param.empty()) {
        listsilences(source, source);
        return;
    }

    if (param[0] != '+' && param[0] != '-' && !hasmaskchar(param)) {
        if (const tuser* user = findclient(param))
            listsilences(source, user);
        else
            sendnumeric(source, 401, param);
        return;
    }

    const bool remove = param[0] == '-';
    const std::string_view rest = (param[0] == '+' || remove) ? param.substr(1) : param;
    if (rest.empty()) return;
    // The raw text is cut to 63 bytes before completion, so the completed mask can be longer than
    // that.
    const std::string mask = completemask(rest.substr(0, maxlocalmask));

    if (remove) {
        // Nothing is told to the servers or the client unless an entry actually went.
        if (!delsilence(source, mask)) return;
        sendtoservers(source, p10prefix(source, "U") + "* :-" + mask);
        sendline(source, clientprefix(source, "SILENCE") + "-" + mask);
        return;
    }
    // With 15 entries already present, the addition is refused even if it would replace covered
    // entries.
    if (silencecount(source) >= maxsilences) {
        sendnumeric(source, 511, mask);
        return;
    }
    // An addition covered by an existing entry changes nothing and is not echoed.
    if (addsilence(source, mask)) sendline(source, clientprefix(source, "SILENCE") + "+" + mask);
}

void cmdsilenceserver(tuser*, tuser* source, int count, const tparams& params)
{
    // params[1] is the target numeric and params[2] the entry.
    if (count < 3 || !isclient(source)) return;
    const std::string& entry = params[2];
    const std::string passon = p10prefix(source, "U") + "* :" + entry;

    // A deletion is passed on to all servers whether or not it removed anything.
    if (!entry.empty() && entry[0] == '-') {
        delsilence(source, std::string_view(entry).substr(1, maxservermask));
        sendtoservers(source, passon);
        return;
    }
    if (entry.empty()) return;
    addsilence(source, entry);

    // An unknown or non-client target sends the entry to every server; a remote client gets it
    // directly; a local target ends it here.
    const tuser* target = findbynumeric(params[1]);
    if (!target || !isclient(target)) {
        sendtoservers(source, passon);
    } else if (!islocal(target)) {
        sendline(target, p10prefix(source, "U") + target->numeric + " :" + entry);
    }
}

void cmdaway(tuser*, tuser* source, int count, const tparams& params)
{
    if (!isclient(source)) return;
    std::string_view text = count >= 2 ? std::string_view(params[static_cast<std::size_t>(count - 1)]) : "";
    // A negative AwayLen leaves the text uncut.
    if (AwayLen >= 0 && text.size() > static_cast<std::size_t>(AwayLen)) text = text.substr(0, AwayLen);
    if (text == source->away) return;

    // Every change goes to the servers, a new text over an old one too, so
    // that no server keeps showing the old text.
    if (!text.empty())
        sendtoservers(source, p10prefix(source, "A") + ":" + std::string(text));
    else
        sendtoservers(source, p10prefix(source, "A"));
    source->away.assign(text);

    // 305 when the text was cleared, 306 when one was set.
    if (islocal(source)) sendnumeric(source, text.empty() ? 305 : 306);
}
