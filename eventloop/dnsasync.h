// tdnsasync: one DNS lookup that never blocks the loop, a reverse lookup
// (address to name) or a forward lookup (name to address), over a UDP socket
// of its own (so each lookup has its own source port), driven by that
// socket's events and reported through onrequestdone. It never retransmits
// and has no timer: its owner keeps the time limit and frees it.
//
// Ownership: the component owns its socket and hands it to the loop for
// freeing. The owner frees the component with freelater (also inside
// onrequestdone) or, outside its events, with delete. The component never
// touches itself after firing onrequestdone, so the owner may free it or
// start the next lookup on it inside that event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "eventloop/dnsproto.h"
#include "eventloop/ipaddr.h"
#include "eventloop/qivet.h"
#include "eventloop/qsocket.h"

class tdnsasync;
// The lookup has ended, with a result or without one; error is always 0.
using tdnsevent = tevent<void(tdnsasync* sender, uint16_t error)>;

class tdnsasync : public tqcomponent {
public:
    tdnsasync();            // idle, with its (unopened) socket
    ~tdnsasync() override;  // closes the socket and releases it to the loop; no event

    // Detaches the owner's event, closes the socket and frees the component
    // in a later task: safe inside onrequestdone.
    void freelater() override;

    // A literal address is the result at once (onrequestdone fires inside
    // the call); otherwise asks for it (forwardfamily: 0 A then AAAA, 2, 10).
    // Raises std::runtime_error when no name server is known.
    void forwardlookup(std::string_view name);
    // Asks for the PTR name of address. Raises as forwardlookup.
    void reverselookup(const tbinip& address);
    // The result name, else the result address as text; empty after a failure.
    std::string resultstr() const;
    // The result address; family 0 after a failure or for a reverse lookup.
    tbinip resultbin() const { return dnsstate.resultaddr; }
    // Closes the socket and ends the lookup without a result (onrequestdone fires).
    void cancel();

    TQsocket* sock = nullptr;  // owned; released to the loop by the destructor
    std::string dnsserver;     // name server address literal; empty: /etc/resolv.conf
    std::string dnsport;       // empty: "53"
    bool sockopen = false;
    tdnsevent onrequestdone;  // must be set before a lookup starts
    tdnsstate dnsstate;
    int32_t forwardfamily = 0;

private:
    // One state-machine step, then what it asks for.
    void step();
    // Sends the query; false when it could not be sent.
    bool sendquery();
    // The socket's data event: one datagram, taken only from the server.
    void receivereply();
};
