#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace tarnwick {

// Dotted text of an IPv4 address held in network byte order.
inline std::string Ipv4Text(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr v4{};
    v4.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &v4, text, sizeof(text));
    return text;
}

} // namespace tarnwick
