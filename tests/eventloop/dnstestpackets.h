// Shared by the resolver's tests: builds DNS reply packets byte by byte, so
// that a test can write well-formed and malformed replies alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dnstest {

inline std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A name as labels with the closing zero byte ("" is the root).
inline std::string wirename(std::string_view dotted)
{
    std::string out;
    std::size_t begin = 0;
    while (begin < dotted.size()) {
        std::size_t dot = dotted.find('.', begin);
        if (dot == std::string_view::npos) dot = dotted.size();
        out += static_cast<char>(dot - begin);
        out += dotted.substr(begin, dot - begin);
        begin = dot + 1;
    }
    return out + '\0';
}

// A compression pointer to offset.
inline std::string pointer(uint16_t offset) { return be16(static_cast<uint16_t>(0xc000 | offset)); }

struct record {
    std::string owner;  // in wire form
    uint16_t type = 1;
    std::string data;  // record data in wire form
    uint16_t cls = 1;
};

inline std::string address4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

inline std::string wire(const record& r)
{
    return r.owner + be16(r.type) + be16(r.cls) + std::string("\0\0\x0e\x10", 4) +
           be16(static_cast<uint16_t>(r.data.size())) + r.data;
}

// A reply with one question; counts as written unless given.
struct reply {
    uint16_t id = 0;
    std::string qname;  // wire form
    uint16_t qtype = 1;
    std::vector<record> answers;
    std::vector<record> additional;
    int ancount = -1;  // -1: the number of answers

    std::string bytes() const
    {
        std::string out =
            be16(id) + be16(0x8180) + be16(1) +
            be16(static_cast<uint16_t>(ancount < 0 ? answers.size() : static_cast<std::size_t>(ancount))) + be16(0) +
            be16(static_cast<uint16_t>(additional.size()));
        out += qname + be16(qtype) + be16(1);
        for (const record& r : answers) out += wire(r);
        for (const record& r : additional) out += wire(r);
        return out;
    }
};

// Offset of the question name in every reply built here.
inline constexpr uint16_t questionoffset = 12;

}  // namespace dnstest
