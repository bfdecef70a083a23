/*
 * Keeps the user records and their shared indexes: tuser::create puts each new record on userlist,
 * setnick keeps nickhash in step with the name, and setsnomask keeps a list of users holding
 * notice bits so senders need not walk every user. Lookups go by upper-cased name through nickhash
 * or by P10 numeric through the server's client table, checked against the stored numeric. The
 * remaining functions answer visibility, privilege and operator-display questions, and build ban
 * targets that silence and ban checks match against a user's real and hidden-host forms.
 */
#include "core/vuser.h"

#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vrandom.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vusermode.h"
#include "core/vutil.h"

tuser* me = nullptr;
tuser* userlist = nullptr;
thashtable nickhash;

std::int32_t globalusercount = 0;
std::int32_t localusercount = 0;
std::int32_t unknowncount = 0;
std::int32_t opercount = 0;
std::int32_t invisiblecount = 0;
std::int32_t servercount = 0;
std::int32_t localservercount = 0;
std::int32_t connectioncount = 0;
std::int32_t maxconnections = 0;
std::int32_t maxlocalusers = 0;
std::int32_t maxglobalusers = 0;

// ---- Record life -----------------------------------------------------------

namespace {

// Records with non-zero snomask bits; each appears at most once because setsnomask changes the
// list only on a zero/non-zero transition.
std::vector<tuser*> holders;  // see snomaskholders

}  // namespace

void setsnomask(tuser* user, std::uint32_t mask)
{
    // Example: bits 0 to 4 pushes the user, 4 to 8 leaves the list alone, 8 to 0 erases it; so the
    // list always equals the set of holders.
    if ((user->snomask.bits != 0) != (mask != 0)) {
        if (mask != 0)
            holders.push_back(user);
        else
            std::erase(holders, user);
    }
    user->snomask.bits = mask;
}

const std::vector<tuser*>& snomaskholders() { return holders; }

tuser* tuser::create()
{
    auto* u = new tuser;
    // Masked to 31 bits so the cookie is never negative.
    u->pingcookie = static_cast<std::int32_t>(random32() & 0x7FFFFFFF);
    linklistadd(userlist, u);
    return u;
}

void tuser::setnick(const std::string& newname)
{
    // Only a record flagged ufinhash is removed, so a fresh record with an empty name is never
    // looked up or erased by mistake.
    if (flags & ufinhash) hashremove(nickhash, ircupper(name), this);
    name = newname;
    // An empty name (as destroyuser sets) takes the record out of nickhash for good.
    if (name.empty()) {
        clearflags(flags, ufinhash);
    } else {
        hashadd(nickhash, ircupper(name), this);
        setflags(flags, ufinhash);
    }
}

// ---- Predicates ------------------------------------------------------------

bool routeisserverlink(const tuser* u)
{
    const tuser* r = u->route;
    if (!r) return false;
    return isserver(r) || hasflags(r->flags, ufoutgoing | ufidentdone | ufdnsdone);
}

namespace {

// nick!user@host with the given user and host.
std::string nickuserhost(const tuser* u, const std::string& user, const std::string& host)
{
    std::string s;
    s.reserve(u->name.size() + user.size() + host.size() + 2);
    s += u->name;
    s += '!';
    s += user;
    s += '@';
    s += host;
    return s;
}

}  // namespace

// ---- Names and lookups -----------------------------------------------------

const std::string& getshownuser(const tuser* u) { return u->virtuser.empty() ? u->username : u->virtuser; }

const std::string& getshownhost(const tuser* u) { return u->virthost.empty() ? u->host : u->virthost; }

std::string getfullname(const tuser* u)
{
    // Servers and registering connections have no user@host to show, so only their name is
    // returned.
    if (!isclient(u)) return u->name;
    return nickuserhost(u, getshownuser(u), getshownhost(u));
}

const tuser* shownsender(const tuser* source) { return HeadInSand && me && isserver(source) ? me : source; }

tuser* finduser(std::string_view name) { return static_cast<tuser*>(hashfind(nickhash, ircupper(name))); }

tuser* findclient(std::string_view name)
{
    tuser* u = finduser(name);
    return u && isclient(u) ? u : nullptr;
}

// Examples: "X" becomes "AX", "AB" stays, "XYZ" (one server and two client characters) becomes
// "AXAYZ", "WXYZ" becomes "AWXYZ".
std::string numericext(std::string_view n)
{
    switch (n.size()) {
    case 1:
    case 4: return "A" + std::string(n);
    case 2:
    case 5: return std::string(n);
    case 3: {
        std::string s = "A";
        s += n[0];
        s += 'A';
        s += n.substr(1);
        return s;
    }
    default: return std::string();
    }
}

// Examples under ShortNumerics: "AB" becomes "B", "XAYZ" becomes "XYZ", "AXAYZ" becomes "XYZ";
// "WXYZ" with no A to drop becomes "AWXYZ".
std::string normalizenumeric(std::string_view n)
{
    if (!ShortNumerics) return numericext(n);
    switch (n.size()) {
    case 1:
    case 3: return std::string(n);
    case 2: return n[0] == 'A' ? std::string(n.substr(1)) : std::string(n);
    case 4:
        if (n[1] == 'A') {
            std::string s(1, n[0]);
            s += n.substr(2);
            return s;
        }
        return "A" + std::string(n);
    case 5:
        if (n[0] == 'A' && n[2] == 'A') {
            std::string s(1, n[1]);
            s += n.substr(3);
            return s;
        }
        return std::string(n);
    default: return std::string();
    }
}

tuser* findbynumeric(std::string_view numeric)
{
    std::size_t serverlen;
    // Length picks the server part: 1 or 2 characters alone name a server, 3 or 4 start with a
    // one-character server, 5 with a two-character one.
    switch (numeric.size()) {
    case 1:
    case 2: serverlen = numeric.size(); break;
    case 3:
    case 4: serverlen = 1; break;
    case 5: serverlen = 2; break;
    default: return nullptr;
    }
    std::int32_t servernum = base64toint(numeric.substr(0, serverlen));
    // A negative or out-of-table server number means a malformed or unknown numeric.
    if (servernum < 0 || servernum >= static_cast<std::int32_t>(serversbynumeric.size())) return nullptr;
    tserver* s = serversbynumeric[servernum];
    if (!s) return nullptr;
    // A numeric with no client part resolves to the server's own record.
    if (serverlen == numeric.size()) return s->user;

    std::int32_t clientnum = base64toint(numeric.substr(serverlen));
    if (clientnum < 0) return nullptr;
    // The client number is folded into the server's table by its mask, so different numerics can
    // hit the same slot; the comparison below rejects those.
    tuser* u =
        s->clients.find(static_cast<std::uint32_t>(clientnum) & static_cast<std::uint32_t>(s->mask) & 0x3FFFFFFFu);
    // A stale or foreign numeric may land on an occupied slot.
    if (!u || u->numeric != normalizenumeric(numeric)) return nullptr;
    return u;
}

tuser* finduserornumeric(bool bynumeric, std::string_view text)
{
    return bynumeric ? findbynumeric(text) : finduser(text);
}

bool nickunavailable(std::string_view nick)
{
    // Reserved names are checked in upper case, the same form nickhash uses.
    std::string upper = ircupper(nick);
    if (hashfind(nickhash, upper)) return true;
    return isreservednick(upper);
}

bool canseeuser(const tuser* viewer, const tuser* target)
{
    // Only invisible users need a shared channel to be seen.
    if (!(target->modes & umodei) || viewer == target) return true;
    return sharechannel(viewer, target);
}

// ---- Privileges ------------------------------------------------------------

bool haspriv(const tuser* u, std::uint32_t priv)
{
    // Servers pass any privilege check, whatever the bit.
    if (isserver(u)) return true;
    if (priv & privglobalopermask) return isglobaloper(u);
    return isoper(u);
}

bool operstatusvisible(const tuser* viewer, const tuser* target)
{
    // Either the target is shown as an operator to everyone, or the viewer may see operators and
    // the target is one.
    return haspriv(target, privshowasoper) || (haspriv(viewer, privseeopers) && isoper(target));
}

// ---- Silence and ban targets -----------------------------------------------

void makeuserbantarget(tbanmask_user& target, const tuser* u)
{
    makebantarget(target, u->name + "!" + u->username, u->host, u->ip);
    // Cleared so a reused target carries no alternate form from an earlier user.
    target.alt1.clear();
    target.alt2.clear();
    if (u->modes & umodeh) {
        // With mode h, alt1 is the shown user at the SETHOST host and alt2 the real user at the
        // computed virtual host, when one exists.
        target.alt1 = nickuserhost(u, getshownuser(u), u->virthost);
        std::string vhost = getvirtualhost(u);
        if (!vhost.empty()) target.alt2 = nickuserhost(u, u->username, vhost);
    } else if (VHostStyle != 0) {
        // The hidden form counts whether or not mode x is on right now.
        std::string vhost = (u->flags & ufhosthidden) ? u->virthost : getvirtualhost(u);
        if (!vhost.empty()) target.alt1 = nickuserhost(u, u->username, vhost);
    }
}

bool matchuserbantarget(const tbanmask& mask, const tbanmask_user& target, const std::string& masktext)
{
    // The real form is matched through the parsed mask; alternates only by mask text.
    if (banmaskmatch(mask, target)) return true;
    if (!target.alt1.empty() && matchmask(masktext, target.alt1)) return true;
    return !target.alt2.empty() && matchmask(masktext, target.alt2);
}

bool issilenced(tuser* source, tuser* target)
{
    // Only registered clients can be silenced, and a user with no silence entries silences nobody.
    if (!isclient(source) || !target->silences) return false;
    tbanmask_user t;
    makeuserbantarget(t, source);
    for (tlinklist* n = target->silences; n; n = n->next) {
        auto* entry = static_cast<tsilence*>(n);
        if (!matchuserbantarget(entry->parsed, t, entry->mask)) continue;
        // Tell the source's side, so that its server drops such messages
        // before they cross the network.
        if (!islocal(source)) {
            std::string line;
            // The extra 5 bytes are " U " and " :".
            line.reserve(target->numeric.size() + source->numeric.size() + entry->mask.size() + 5);
            line += target->numeric;
            line += " U ";
            line += source->numeric;
            line += " :";
            line += entry->mask;
            sendline(source, line);
        }
        // The first matching entry decides; later entries are not checked.
        return true;
    }
    return false;
}
