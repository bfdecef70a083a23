// The hooks: every point where the core (and one command family calling
// another) hands a step to a unit that sits above it or is built later.
// This is the one list a reader consults to see where the core calls out.
//
// Ownership: hooks holds plain function pointers and owns nothing. The
// answering units fill their entries once at start-up, through
// installhooks() in core/vcommand.cpp; tests set single entries. An entry
// still empty means that step is skipped (or takes the fallback named at
// the entry). A hook whose answering unit comes to sit below its caller is
// replaced by a direct call and leaves this list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class tuser;
class tchannel;
struct tbanmask;

struct thooks {
    // ---- Connections (core/vsock) ----
    // An active G-line covers the new connection; its reason goes to reason.
    bool (*checkglines)(tuser* user, std::string& reason) = nullptr;
    // Continues a LIST in progress when the send buffer emptied.
    void (*listcontinue)(tuser* user) = nullptr;

    // ---- User exit (core/vuserexit) ----
    // Records the departing client in the WHOWAS history.
    void (*addwhowas)(tuser* user) = nullptr;
    // Frees user->listing (the LIST in progress) and clears the field.
    void (*freelisting)(tuser* user) = nullptr;

    // ---- Main timer jobs (core/vircdunit) ----
    // Drops G-lines whose time has run out.
    void (*expireglines)() = nullptr;
    // Starts the automatic connects of the C lines that are due.
    void (*autoconnect)() = nullptr;

    // ---- Registration (core/vregister) ----
    // The message of the day at connect (sendmotdonconnect). Empty: none.
    void (*sendmotdonconnect)(tuser* user) = nullptr;
    // The automatic virtual host of the S lines (SetHostAuto). Empty: none.
    void (*sethostauto)(tuser* user) = nullptr;

    // ---- Configuration (core/vconfline) ----
    // An active G-line that is not a bad channel covers target (walked in the
    // G-line list's order); its reason goes to reason. Empty: none covers.
    bool (*glinecovers)(const tbanmask& target, std::string& reason) = nullptr;
    // Rebuilds the service-alias rows from the text (ServAliases).
    void (*setservaliases)(const std::string& text) = nullptr;

    // ---- User modes (core/vusermode) ----
    // The rules of "+h": count as SETHOST counts (3: both texts given).
    void (*sethostcheck)(tuser* target, const std::string& text1, const std::string& text2, tuser* setter,
                         std::int32_t count) = nullptr;
    // Undoes a set host ("-h").
    void (*clearsethost)(tuser* user) = nullptr;

    // ---- Channels (core/vchannel) ----
    // Moves LIST cursors off a channel about to leave channellist.
    void (*listchanneldeleted)(tchannel* channel) = nullptr;

    // ---- Command family to command family (commands/client) ----
    // The channel name matches an active bad-channel entry (refused with 479
    // to users who are not operators). Empty: no channel is bad.
    bool (*isbadchannel)(std::string_view name) = nullptr;
    // The set host of an introduced user (user, value, propagate); true when
    // applied. Empty: such a host is not applied and the user gets no +h.
    bool (*applysethost)(tuser* user, const std::string& value, bool propagate) = nullptr;
};
extern thooks hooks;

// Fills every entry whose answering unit exists. Called once at start-up
// before the first connection is accepted (defined in core/vcommand.cpp).
void installhooks();
