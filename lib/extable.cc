// Sorting and searching exception tables. Entries hold their addresses as
// offsets from their own fields, so moving an entry means adjusting them.
#include <omvek/extable.h>
#include <omvek/bsearch.h>
#include <omvek/sort.h>

static int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long x = ex_to_insn((const exception_table_entry *)a);
	unsigned long y = ex_to_insn((const exception_table_entry *)b);

	if (x > y)
		return 1;
	if (x < y)
		return -1;
	return 0;
}

// Exchanges two entries that lie delta bytes apart, keeping every absolute
// address they name.
static void swap_ex(void *a, void *b, int size)
{
	exception_table_entry *x = (exception_table_entry *)a;
	exception_table_entry *y = (exception_table_entry *)b;
	int delta = (int)((char *)b - (char *)a);
	exception_table_entry tmp = *x;

	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->data = y->data;
	y->data = tmp.data;
}

void sort_extable(exception_table_entry *start, exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(exception_table_entry), cmp_ex_sort, swap_ex);
}

static int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long k = *(const unsigned long *)key;
	unsigned long insn = ex_to_insn((const exception_table_entry *)elt);

	if (k > insn)
		return 1;
	if (k < insn)
		return -1;
	return 0;
}

const exception_table_entry *search_extable(const exception_table_entry *base,
							size_t num, unsigned long value)
{
	if (!num)
		return nullptr;
	return (const exception_table_entry *)bsearch(&value, base, num,
						      sizeof(exception_table_entry), cmp_ex_search);
}

void trim_init_extable(const exception_table_entry **extable,
				  unsigned int *num_entries,
				  bool (*within_init)(unsigned long addr, const void *mod),
				  const void *mod)
{
	while (*num_entries && within_init(ex_to_insn(&(*extable)[0]), mod)) {
		(*extable)++;
		(*num_entries)--;
	}
	while (*num_entries && within_init(ex_to_insn(&(*extable)[*num_entries - 1]), mod))
		(*num_entries)--;
}
