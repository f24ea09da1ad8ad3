// Argument vectors for user-mode helpers, split from one command string.
#include <omvek/cmdline.h>
#include <omvek/ctype.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

// The largest general allocation; the copy of the string must fit in it.
constexpr size_t kmalloc_max_size = 4u << 20;

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;

	for (; *str; str++) {
		bool space = isspace(*str);
		if (was_space && !space)
			count++;
		was_space = space;
	}
	return count;
}

} // namespace

// The vector's slot -1 holds the string copy the words point into.
void argv_free(char **argv)
{
	if (!argv)
		return;
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	size_t len = strnlen(str, kmalloc_max_size - 1);
	char *argv_str = (char *)kmalloc(len + 1, gfp);
	if (!argv_str)
		return nullptr;
	memcpy(argv_str, str, len);
	argv_str[len] = '\0';

	int argc = count_argc(argv_str);
	char **argv_ret = (char **)kmalloc_array(argc + 2, sizeof(*argv_ret), gfp);
	if (!argv_ret) {
		kfree(argv_str);
		return nullptr;
	}

	char **argv = argv_ret;
	*argv++ = argv_str;
	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		bool space = isspace(*p);
		if (space)
			*p = '\0';
		else if (was_space)
			*argv++ = p;
		was_space = space;
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret + 1;
}
