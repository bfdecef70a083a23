/*
 * Answers the server-information queries. ADMIN, TIME, VERSION and INFO each check for a server
 * parameter first and pass it to remotequery. That call either finishes the answer (481, 402 or
 * forwarding) or returns false, and then the local reply follows. HELP walks helporder, which
 * sortcommandnames fills the first time HELP runs while helpsorted is clear.
 */
#include "commands/client/v_serverinfo.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

// HELP's order: command-table rows by name, then index.
std::array<std::uint8_t, cmdcount> helporder{};

// The text of INFO.
constexpr std::array<const char*, 6> infotext = {
    "vircd, an IRC server daemon for Linux.",
    "It speaks the RFC 1459 client protocol and links with other",
    "servers of the network over the P10 server protocol.",
    "One process, one thread, one event loop.",
    "Type /MOTD for the rules of this server and /ADMIN for whom to contact.",
    "Type /HELP for the commands this server accepts.",
};

// An empty second parameter counts as absent, so "TIME :" is answered locally rather than looked
// up as a server name.
bool hasserverparam(int count, const tparams& params) { return count >= 2 && !params[1].empty(); }

}  // namespace

// The forwarded line is source's P10 prefix with the command token, then each parameter before
// serverindex followed by a blank, then the target's numeric. For STATS with serverindex 2 that is
// the letter, a blank and the numeric.
bool remotequery(tuser* link, tuser* source, const tparams& params, std::size_t serverindex)
{
    if (HeadInSand && !haspriv(link, privseehidden)) {
        sendnumeric(source, 481);
        return true;
    }
    // The second argument tells the lookup whether the request came over a client link rather than
    // a server link.
    const tuser* target = findtargetserver(params[serverindex], !isserver(link));
    if (!target) {
        errnosuchserver(source, params[serverindex]);
        return true;
    }
    // Returning false lets the caller fall through to its own local reply.
    if (target == me) return false;
    std::string line = p10prefix(source, commandtoken(curcmd));
    for (std::size_t i = 1; i < serverindex; ++i) line.append(params[i]).append(" ");
    sendline(target, line + target->numeric);
    return true;
}

// ADMIN: 256-259 or 423.
void cmdadmin(tuser* link, tuser* source, int count, const tparams& params)
{
    if (hasserverparam(count, params)) {
        // Before registration the remote form gets no reply at all; it is not answered locally
        // either.
        if (isunregistered(link)) return;
        if (remotequery(link, source, params)) return;
    }
    // 423 is sent only when every admin line is empty; one filled line is enough for 256-259, and
    // the others go out blank.
    if (std::all_of(adminlines.begin(), adminlines.end(), [](const std::string& s) { return s.empty(); })) {
        sendnumeric(source, 423, me->name);
        return;
    }
    sendnumeric(source, 256, me->name);
    sendfromme(source, 1257, ":" + adminlines[0]);
    sendfromme(source, 1258, ":" + adminlines[1]);
    sendfromme(source, 1259, ":" + adminlines[2]);
}

// TIME: 391.
void cmdtime(tuser* link, tuser* source, int count, const tparams& params)
{
    if (hasserverparam(count, params) && remotequery(link, source, params)) return;
    sendfromme(source, 1391,
               me->name + " " + inttostr(irctime) + " " + inttostr(clockoffset) + " :" + longtimestr(irctime));
}

// VERSION: 351 and the 005 lines.
void cmdversion(tuser* link, tuser* source, int count, const tparams& params)
{
    if (hasserverparam(count, params)) {
        if (isunregistered(link)) return;
        if (remotequery(link, source, params)) return;
    }
    sendfromme(
        source, 1351,
        std::string(serverversion) + " " + me->name + " :B" + inttostr(MaxTotalSendq / 1000000) + "EFfIKMpStUvW");
    sendisupport(source);
}

// INFO: 371 lines and 374.
void cmdinfo(tuser* link, tuser* source, int count, const tparams& params)
{
    if (hasserverparam(count, params) && remotequery(link, source, params)) return;
    for (const char* line : infotext) sendfromme(source, 1371, std::string(":") + line);
    sendnumeric(source, 374);
}

// HELP: a NOTICE per enabled command.
void cmdhelp(tuser*, tuser* source, int, const tparams&)
{
    // helporder is all zeros until sorted, so it must be sorted before the first walk or every
    // NOTICE would name row 0.
    if (!helpsorted) sortcommandnames();
    for (const std::uint8_t row : helporder) {
        const tcmdtable& entry = cmdtable[row];
        if (!(entry.flags & cmdflagdisabled)) sendfromme(source, idxnotice, ":" + entry.name);
    }
}

void sortcommandnames()
{
    // Keys are unique (rows sharing a name differ in their index), so a sort
    // gives the order of repeatedly picking the next larger key.
    std::array<std::string, cmdcount> keys;
    for (int r = 0; r < cmdcount; ++r) {
        // Each key is the name followed by the row index in decimal, so row 12 named PING gets the
        // key "PING12".
        keys[static_cast<std::size_t>(r)] = cmdtable[static_cast<std::size_t>(r)].name + inttostr(r);
        helporder[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(r);
    }
    std::sort(helporder.begin(), helporder.end(), [&keys](std::uint8_t a, std::uint8_t b) {
        const std::string& ka = keys[a];
        const std::string& kb = keys[b];
        // Byte-wise, as unsigned bytes.
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    // Later HELPs reuse this order until helpsorted is cleared.
    helpsorted = true;
}
