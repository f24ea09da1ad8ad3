// Socket address families.
//
// stand-in(net/socket): the socket layer itself.
#pragma once

#include <omvek/types.h>

typedef u16 sa_family_t;

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 10

struct sockaddr {
	sa_family_t sa_family;
	char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);
