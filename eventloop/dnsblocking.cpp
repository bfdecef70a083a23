#include "eventloop/dnsblocking.h"

#include <string>

#include "eventloop/qivet.h"

void forwardlookupblocking(std::string_view name, int32_t /*timeout*/, tbinip& address)
{
    if (strtobinip(name, address)) return;
    throw ESocketException("unable to resolve address: " + std::string(name));
}
