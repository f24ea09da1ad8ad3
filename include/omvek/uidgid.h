// User and group ids in the global id space. The ids a program passes and
// sees are those of its user namespace (make_kuid / from_kuid translate).
#pragma once

#include <omvek/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;

#define GLOBAL_ROOT_UID 0u
#define GLOBAL_ROOT_GID 0u
#define INVALID_UID 0xffffffffu
#define INVALID_GID 0xffffffffu

static inline bool uid_valid(kuid_t uid) { return uid != INVALID_UID; }
static inline bool gid_valid(kgid_t gid) { return gid != INVALID_GID; }
