/*
 * Walks the system's interface address list, keeping only IPv4 entries and converting address and
 * netmask to host byte order. The list is freed before returning.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

bool ListIPv4Interfaces(std::vector<InterfaceAddress>& interfaces)
{
    // Cleared first, so a failed read leaves the list empty.
    interfaces.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceAddress found;
        found.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask)
            found.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        interfaces.push_back(found);
    }
    ::freeifaddrs(list);
    return true;
}

}  // namespace platform
