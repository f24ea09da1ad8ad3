// Static calls, the architecture-independent side: keys and updates.
#include <omvek/compiler.h>
#include <omvek/cpu.h>
#include <omvek/static_call.h>

// Returns 0 in eax and does nothing else, whatever the caller passed.
__asm__(".pushsection .text, \"ax\"\n\t"
	".globl __static_call_return0\n\t"
	".type __static_call_return0, @function\n"
	"__static_call_return0:\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n\t"
	".size __static_call_return0, . - __static_call_return0\n\t"
	".popsection");

// Processors cannot come or go meanwhile, so every online one is reached
// by the rewrite's synchronisation.
void __static_call_update(static_call_key *key, void *tramp, void *func)
{
	cpus_read_lock();
	WRITE_ONCE(key->func, func);
	arch_static_call_transform(nullptr, tramp, func, false);
	cpus_read_unlock();
}
