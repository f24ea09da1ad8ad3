// IPv6 addresses and socket addresses (user ABI).
#pragma once

#include <omvek/socket.h>

struct in6_addr {
	union {
		u8 s6_addr[16];
		__be16 s6_addr16[8];
		__be32 s6_addr32[4];
	};
};
static_assert(sizeof(in6_addr) == 16);

struct sockaddr_in6 {
	sa_family_t sin6_family; // AF_INET6
	__be16 sin6_port;
	__be32 sin6_flowinfo; // traffic class and flow label
	in6_addr sin6_addr;
	u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(__builtin_offsetof(sockaddr_in6, sin6_addr) == 8);

// The flow label is the low 28 bits of the flow information (host order).
#define IPV6_FLOWINFO_LABEL_MASK 0x0fffffffu
