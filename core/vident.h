// The ident query of a connecting client: a TCP connection to port 113 of
// the client's address, from the address the client connected to, asking
// who owns the client's end of the connection. A USERID answer for exactly
// that port pair names the user (without "~" at registration); anything
// else leaves the name USER gives. Every outcome ends with the done flag
// and tryregister.
//
// Ownership: a row's tconnection::identsocket belongs to the query running
// for it; it is handed to the event loop for freeing when the query ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class tuser;
struct tconnection;

// Longest ident reply kept while waiting for its line end.
constexpr std::size_t maxidentreply = 1000;

// Starts the ident query of user ("Checking Ident"); a query that cannot
// start is over at once ("No ident response"). May destroy user.
void startident(tuser* user);

// Ends the row's ident query: closes and releases its socket and reports
// the outcome when the query was not over yet. May destroy the row's user.
void cancelidentquery(tconnection& row);

// Exit of a connection: releases its ident socket without any report.
void freeidentsocket(tconnection& row);

// The port of the client's end of the row's connection; 0 when unknown.
std::int32_t clientport(const tconnection& row);

// The user name in one ident reply line (without its line end) when it is
// a USERID answer for the port pair clientport, serverport: the user-id
// field trimmed, bytes that cannot stand in a user name dropped, cut to the
// user-name length. Empty when the reply is of no use.
std::string parseidentreply(std::string_view line, std::int32_t clientport, std::int32_t serverport);
