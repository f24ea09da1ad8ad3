// IPv4 addresses and socket addresses (user ABI).
#pragma once

#include <omvek/socket.h>

struct in_addr {
	__be32 s_addr;
};

struct sockaddr_in {
	sa_family_t sin_family; // AF_INET
	__be16 sin_port;
	in_addr sin_addr;
	u8 __pad[8]; // to the size of a generic sockaddr
};
static_assert(sizeof(sockaddr_in) == 16);
