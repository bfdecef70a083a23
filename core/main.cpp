// The vircd program: the start-up steps in their fixed order, the event
// loop, then the shutdown or the restart.
#include <cstdlib>
#include <string_view>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vircdunit.h"
#include "core/vtime.h"
#include "core/vunixsignals.h"
#include "core/vutil.h"
#include "eventloop/qivet.h"

int main(int argc, char** argv)
{
    const std::string_view argv0 = argc > 0 ? argv[0] : "";

    // The start-up of the units; the program path is fixed before the
    // working directory changes.
    saveprocessstate();
    initircdunit(argv0);
    initconf();

    chdirtoprogram(argv0);
    parsecommandline(argc, argv);
    buildcmdhash();
    installhooks();
    if (!rehash()) return EXIT_FAILURE;  // the broken line is logged already
    inittime();

    if (argc > 1 && std::string_view(argv[1]) == "writeini") return writeini() ? EXIT_SUCCESS : EXIT_FAILURE;

    daemonize("vircd");
    setupsignals();

    // A second copy leaves the running one and its pid file alone.
    if (!lockpidfile("vircd.pid")) return EXIT_SUCCESS;
    createmaintimer();
    startserver();
    writepid();

    runloop();
    aftermainloop();
    return EXIT_SUCCESS;
}
