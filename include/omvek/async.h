// Asynchronous function calls: start-up and probing code runs functions in
// parallel on the unbound system workqueue, and callers wait in cookie
// order for the ones that came before them.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
	list_head pending;
	unsigned registered : 1;
};

// A registered domain's calls are also waited for by the domain-less
// (full) waits; an exclusive one's are not.
#define ASYNC_DOMAIN(name) async_domain name = { LIST_HEAD_INIT(name.pending), 1 }
#define ASYNC_DOMAIN_EXCLUSIVE(name) async_domain name = { LIST_HEAD_INIT(name.pending), 0 }

// More calls in flight than this run synchronously in their caller.
#define MAX_WORK 32768

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
static inline async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain)
{
	return async_schedule_node_domain(func, data, -1, domain);
}
static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, -1);
}

void async_synchronize_full(void);
void async_synchronize_full_domain(async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain);
bool current_is_async(void);
