// Hosted stand-ins for module references and on-demand loading.
#include "host_module.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace {
std::mutex lock;
std::map<const module *, long> refs;
std::set<const module *> unloading;
std::vector<std::string> requests;
int (*request_handler)(const char *name);
} // namespace

namespace host {
long module_refs(const module *mod)
{
	std::lock_guard<std::mutex> g(lock);
	auto it = refs.find(mod);
	return it == refs.end() ? 0 : it->second;
}
void set_module_unloading(const module *mod, bool on)
{
	std::lock_guard<std::mutex> g(lock);
	if (on)
		unloading.insert(mod);
	else
		unloading.erase(mod);
}
const std::vector<std::string> &module_requests() { return requests; }
void clear_module_requests() { requests.clear(); }
void on_module_request(int (*handler)(const char *name)) { request_handler = handler; }
} // namespace host

// A null module is the kernel itself: always there, never counted.
bool try_module_get(module *mod)
{
	if (!mod)
		return true;
	std::lock_guard<std::mutex> g(lock);
	if (unloading.count(mod))
		return false;
	refs[mod]++;
	return true;
}

void __module_get(module *mod)
{
	if (!mod)
		return;
	std::lock_guard<std::mutex> g(lock);
	refs[mod]++;
}

void module_put(module *mod)
{
	if (!mod)
		return;
	std::lock_guard<std::mutex> g(lock);
	refs[mod]--;
}

int __request_module(bool wait, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	requests.push_back(name);
	return request_handler ? request_handler(name) : -2;
}
