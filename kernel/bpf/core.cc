// The lookups of BPF program text.
//
// stand-in(kernel/bpf): the BPF core and its JIT; no program is ever loaded,
// so no address belongs to one.
#include <omvek/bpf.h>
#include <omvek/errno.h>

const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off,
				 char *sym)
{
	return nullptr;
}

int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym)
{
	return -ERANGE;
}

bool is_bpf_text_address(unsigned long addr)
{
	return false;
}

const exception_table_entry *search_bpf_extables(unsigned long addr)
{
	return nullptr;
}
