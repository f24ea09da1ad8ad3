// The printable names of the capability and bug bits, as /proc/cpuinfo and
// the capability options show them.
#include <asm/cpufeatures.h>

namespace {

template <unsigned int N> struct name_table {
	const char *names[N];
};

constexpr name_table<NCAPBITS> build_cap_names()
{
	name_table<NCAPBITS> t = {};
#define X86_CAP_NAME(w, b, id, name) t.names[(w) * 32 + (b)] = name;
	X86_CAP_LIST(X86_CAP_NAME)
#undef X86_CAP_NAME
	return t;
}

constexpr name_table<NBUGINTS * 32> build_bug_names()
{
	name_table<NBUGINTS * 32> t = {};
#define X86_BUG_NAME(n, id) t.names[n] = #id;
	X86_BUG_LIST(X86_BUG_NAME)
#undef X86_BUG_NAME
	return t;
}

constexpr name_table<NCAPBITS> x86_cap_flags = build_cap_names();
constexpr name_table<NBUGINTS * 32> x86_bug_flags = build_bug_names();

constexpr unsigned int count_names(const char *const *names, unsigned int n)
{
	unsigned int k = 0;
	for (unsigned int i = 0; i < n; i++)
		k += names[i] != nullptr;
	return k;
}
static_assert(count_names(x86_cap_flags.names, NCAPBITS) == 283);
static_assert(count_names(x86_bug_flags.names, NBUGINTS * 32) == 39);

} // namespace

const char *x86_cap_name(unsigned int bit)
{
	return bit < NCAPBITS ? x86_cap_flags.names[bit] : nullptr;
}

const char *x86_bug_name(unsigned int bug)
{
	return bug < NBUGINTS * 32 ? x86_bug_flags.names[bug] : nullptr;
}
