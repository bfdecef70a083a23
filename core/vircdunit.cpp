#include "core/vircdunit.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale>
#include <string>
#include <unistd.h>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vdns.h"
#include "core/vdnscache.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vlog.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vtraffic.h"
#include "core/vunixsignals.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/vfifo.h"

extern char** environ;

tqtimer* maintimer = nullptr;
std::int32_t tickcount = 0;
std::int64_t startunixtime = 0;
std::string programpath;
tmainc* mainc = nullptr;
const char* const usagetext = "usage: vircd [writeini] [-conf FILE] [-ini FILE] [-name NAME [NUMERIC]] [-port PORT]";

namespace {

// A fatal error at start: the log line, then the end. The pid file goes
// too: it holds no process yet.
[[noreturn]] void startfailed(std::string_view text)
{
    if (!text.empty()) logstartfailure(text);
    removepidfile();
    std::exit(EXIT_FAILURE);
}

// Why the name cannot be this server's, in words for the one who gave it;
// empty when it can.
std::string ownnameproblem(std::string_view name)
{
    if (name.find('*') != std::string_view::npos) return "server name must not contain \"*\"";
    if (const char* problem = servernameproblem(name)) return problem;
    return {};
}

// The client-table mask for maxlocalclients: 2^c - 1 for the smallest c in
// 1..20 with 2^c >= maxlocalclients.
std::int32_t clienttablemask()
{
    std::int32_t c = 1;
    while (c < 20 && (std::int32_t{1} << c) < maxlocalclients) ++c;
    return (std::int32_t{1} << c) - 1;
}

// "-port": the P lines of the file stop listening and one line for the given
// port on every local address takes their place.
void replacelistenlines(std::int32_t port)
{
    for (tlinklist* p = conflines; p; p = p->next) {
        tconfline* line = static_cast<tconfline*>(p);
        if (line->kind == 'P') line->kind = '#';
    }
    addconfline(conflines, 'P', "", "", "", "", "")->num4 = port;
}

// The last line to a connection at shutdown: servers get the P10 ERROR,
// connections still registering a plain ERROR, registered clients nothing.
void sendshutdownline(tuser* u)
{
    if (isserver(u)) {
        sendline(u, p10prefix(me, "Y") + ":" + shutdownreason);
        if (u->server) setflags(u->server->flags, sfsquitdone);
    } else if (isunregistered(u)) {
        sendline(u, "ERROR :" + shutdownreason);
    }
}

}  // namespace

// ---- Start-up --------------------------------------------------------------

void initircdunit(std::string_view argv0)
{
    serverstarted = false;
    restartrequested = false;
    shutdownreason.clear();
    tickcount = 0;
    // Numbers with fractions are written with "." whatever the environment says.
    std::locale::global(std::locale::classic());

    // Resolved now: the working directory is about to change, and a restart
    // must run this very file, never whatever PATH finds.
    programpath.clear();
    if (argv0.find('/') != std::string_view::npos) {
        if (argv0.front() == '/') {
            programpath = argv0;
        } else {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd)) programpath = std::string(cwd) + "/" + std::string(argv0);
        }
    }
    if (programpath.empty()) {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) programpath.assign(exe, static_cast<std::size_t>(n));
        // A program file replaced since the start: its successor under the name.
        constexpr std::string_view deleted = " (deleted)";
        if (programpath.ends_with(deleted)) programpath.resize(programpath.size() - deleted.size());
    }
}

tcommandline parsecommandline(int argc, const char* const* argv)
{
    tcommandline result;
    argservername.clear();
    setargnumeric("");
    argport = 0;
    const auto arg = [&](int i) -> std::string_view { return i < argc ? argv[i] : ""; };
    const auto isoption = [](std::string_view a) {
        return a == "-conf" || a == "-ini" || a == "-name" || a == "-port";
    };
    const auto bad = [&](std::string problem) {
        if (result.problem.empty()) result.problem = std::move(problem);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = arg(i);
        if (isoption(a) && i + 1 >= argc) bad("option " + std::string(a) + " needs a value");
        if (a == "-conf") {
            conffilename = arg(i + 1);
            result.confgiven = true;
        } else if (a == "-ini") {
            inifilename = arg(i + 1);
            result.inigiven = true;
        } else if (a == "-name") {
            argservername = arg(i + 1);
            setargnumeric(isoption(arg(i + 2)) ? "" : arg(i + 2));
        } else if (a == "-port") {
            argport = strtointdef(arg(i + 1), 0);
            if (i + 1 < argc && (argport < 1 || argport > 65535)) bad("not a port number: " + std::string(arg(i + 1)));
        } else if (a.starts_with('-')) {
            // Words right after an option are its values, whatever they read.
            const bool value = isoption(arg(i - 1)) || (i >= 3 && arg(i - 2) == "-name");
            if (!value) bad("unknown option " + std::string(a));
        }
    }
    return result;
}

void createmaintimer()
{
    maintimer = new tqtimer();
    maintimer->interval = 970;
    maintimer->ontimer = tmainc::ontimer;
}

void startserver()
{
    if (!rehash()) startfailed("");  // the broken line is logged already

    commandstats.fill(tcommandstat{});
    globalusercount = localusercount = unknowncount = opercount = invisiblecount = 0;
    servercount = localservercount = connectioncount = 0;
    maxconnections = maxlocalusers = maxglobalusers = 0;
    trafficin = tkbcount{};
    trafficout = tkbcount{};
    classcount.fill(0);

    starttime = irctime;
    startunixtime = unixtime;
    initconnectiontable();

    me = tuser::create();
    me->setnick(argservername.empty() ? servername : argservername);
    if (const std::string problem = ownnameproblem(me->name); !problem.empty()) {
        const char* source =
            argservername.empty() ? "invalid server name in M:line: \"" : "invalid server name given with -name: \"";
        startfailed(source + me->name + "\" (" + problem + ")");
    }
    me->realname = serverdesc.substr(0, realnamelen);

    // servernumeric holds the "-name" numeric when one was given.
    tserver* own = newserver(me, servernumeric, clienttablemask(), nullptr);
    setflags(own->flags, sfeobacked);
    own->uplink = own;
    linkslots[0] = own;
    if (isuline(me->name)) setflags(own->flags, sfuline);

    if (argport != 0) replacelistenlines(argport);
    if (!updatelisteners()) startfailed("unable to listen on any port.");
    // The loop's own descriptors are made now, so that a start without room
    // for them fails here, and they count among what the server holds.
    if (const int error = prepareloop(); error != 0)
        startfailed(std::string("cannot make the event loop's descriptors: ") + std::strerror(error));
    if (const std::string problem = fitdescriptorlimit(readypipedescriptors()); !problem.empty()) startfailed(problem);

    serverstarted = true;
    writelog("server started successfully");
}

// ---- Timer and tasks -------------------------------------------------------

void tmainc::ontimer(tqtimer* sender)
{
    if (!serverstarted) return;
    // Pull the ticks into the first half of each second; a late one waits
    // in 100 ms steps for the next second to begin.
    double whole;
    const double f = std::modf(unixtimefloat(), &whole);
    if (f < 0.02) {
        sender->interval = 1030;
    } else if (f < 0.52) {
        sender->interval = 970;
    } else {
        sender->interval = 100;
        return;
    }

    updatetime();
    ++tickcount;
    pingtimer(tickcount);
    resumeaccepting();
    if (hooks.expireglines) hooks.expireglines();
    if (hooks.autoconnect) hooks.autoconnect();
    dnscacheexpire();
    ipcheckpurge(tickcount);
    checklookuptimeouts();
    trimafterburst();
}

// ---- Shutdown --------------------------------------------------------------

void shutdownserver(bool restart)
{
    if (!serverstarted) return;
    serverstarted = false;

    // No more input, no resumed LIST output, no byte accounting from here on;
    // the close event stays so each connection's close is still seen.
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[i];
        if (!row.inuse || !row.socket) continue;
        row.socket->ondataavailable = nullptr;
        row.socket->ondatasent = nullptr;
        row.socket->onsenddata = nullptr;
    }

    const char* text = restart ? "Restarting server." : "Server terminating.";
    closealllisteners();
    sendsnotice(snogeneral, "shutdown: " + shutdownreason);
    sendsnotice(snogeneral, text);
    writelog("server shutdown: " + shutdownreason);

    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[i];
        if (!row.inuse || !row.socket) continue;
        if (row.user) sendshutdownline(row.user);
        TQsocket* socket = row.socket;  // the close event may change the row
        socket->send(nullptr, 0);
        socket->close();
    }
    flushall();
}

void restartserver()
{
    shutdownserver(true);
    reexec();
}

void stopserver() { shutdownserver(false); }

void reexec()
{
    if (programpath.empty()) {
        writelog("restart failed: program file unknown");
        return;
    }
    prepareexec();
    char* args[] = {programpath.data(), nullptr};
    ::execve(programpath.c_str(), args, environ);
    writelog("restart failed: " + programpath + ": " + std::strerror(errno));
}

void aftermainloop()
{
    if (serverstarted) {
        if (restartrequested)
            restartserver();
        else
            stopserver();
    }
    removepidfile();
}
