// Reply codes and the texts of numeric replies.
//
// A reply code names every outgoing reply: 1000 + n for numeric n (0..999),
// or a command-table row index for a command. Ninety numerics have a default
// text that the settings file may replace ("RPL" + three digits); the rpl
// functions turn a reply code into the trailing ":text" parameter of a
// reply line. The tables below are owned by this unit; only the settings
// reader changes numerictexts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int numericcount = 90;

struct tnumericdefault {
    std::int32_t numeric;
    const char* text;  // "%s" marks a place the sender fills
};

// The fixed defaults; a row's position is its slot.
extern const std::array<tnumericdefault, numericcount> numericdefaults;

// The text in use per slot; starts as the defaults.
extern std::array<std::string, numericcount> numerictexts;

// Numeric -> slot, -1 for a numeric without a text.
extern std::array<std::int32_t, 1000> numericindex;

// "000".."999".
extern std::array<std::string, 1000> numericcodes;

// Fills numericindex and numericcodes (start-up code of the unit; the tables
// are also valid before it runs).
void buildnumerictables();

// Puts every slot of numerictexts back to its default text (the settings
// reader calls it before applying the "RPL" lines).
void resetnumerictexts();

// The text of numeric n, or "undefined" when n has none or is outside 0..999.
const std::string& numerictext(int n);

// ":" + the text of reply code (1000 + numeric).
std::string rpl(int code);

// ":" + the text with its "%s" places filled, in order, by the arguments.
// Each argument replaces the first "%s" of the text built so far, taken
// literally; a text with fewer places leaves the extra arguments unused.
std::string rpl1(int code, std::string_view a);
std::string rpl2(int code, std::string_view a, std::string_view b);
std::string rpl3(int code, std::string_view a, std::string_view b, std::string_view c);
