// The vircd program: the start-up steps in their fixed order, the event
// loop, then the shutdown or the restart.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vircdunit.h"
#include "core/vlog.h"
#include "core/vtime.h"
#include "core/vunixsignals.h"
#include "core/vutil.h"
#include "eventloop/qivet.h"

namespace {

// A start that fails before this copy owns the directory: standard error
// only, for the log file may belong to a copy that runs here.
int failstart(const std::string& text)
{
    std::fprintf(stderr, "vircd: %s\n", text.c_str());
    return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string_view argv0 = argc > 0 ? argv[0] : "";
    // The log may be a running copy's until this one holds the pid file.
    deferlog();

    // The start-up of the units; the program path is fixed before the
    // working directory changes.
    saveprocessstate();
    initircdunit(argv0);
    initconf();

    chdirtoprogram(argv0);
    const tcommandline options = parsecommandline(argc, argv);
    if (!options.problem.empty()) {
        std::fprintf(stderr, "vircd: %s\n%s\n", options.problem.c_str(), usagetext);
        return 2;
    }
    buildcmdhash();
    installhooks();
    // Only the default names may be missing: a named file that is not there
    // is a typo, and the built-in lines would admit everyone. (writeini may
    // name the settings file it is about to create.)
    const bool writingini = argc > 1 && std::string_view(argv[1]) == "writeini";
    for (const auto& [given, name] :
         {std::pair{options.confgiven, &conffilename}, {options.inigiven && !writingini, &inifilename}}) {
        if (given && ::access(name->c_str(), R_OK) != 0)
            return failstart("cannot read " + *name + ": " + std::strerror(errno));
    }

    // writeini runs beside a running copy: it never takes the pid file, and
    // what the files' reading has to say goes to standard error only. A
    // server reads them once it holds the lock, so that a second copy says
    // nothing about them and leaves the running copy's log alone.
    if (!writingini) {
        // From here on the parent waits until the daemon is ready or has failed.
        daemonize("vircd");
        setupsignals();
        if (!lockpidfile("vircd.pid"))
            return failstart("vircd.pid is locked or cannot be opened: another copy may be running here");
        openlog();
    }
    if (!rehash()) {
        removepidfile();
        return EXIT_FAILURE;  // the broken line is reported already
    }
    inittime();
    if (writingini) return writeini() ? EXIT_SUCCESS : EXIT_FAILURE;

    createmaintimer();
    startserver();
    writepid();
    daemonready();

    runloop();
    aftermainloop();
    return EXIT_SUCCESS;
}
