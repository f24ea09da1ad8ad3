// Parameter parsing: a table of tricky command lines over a parameter table
// of every type, the standard types' set and get forms, the messages, and
// the start-up path that hands unknown options to the first program.
#include "../printk/internal.h"

#include <omvek/init.h>
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/moduleparam.h>
#include <omvek/panic.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

int v_int;
unsigned int v_uint;
bool v_flag;
bool v_inv;
int v_bint;
char *v_cp;
char v_str[8];
int v_arr[2];
unsigned int v_arr_num;
int v_level3;
bool v_once;
unsigned int v_hex;
unsigned short v_ushort;
int v_unsafe;
char v_cb_seen[32];

const kparam_string str_desc = {sizeof(v_str), v_str};
const kparam_array arr_desc = {ARRAY_SIZE(v_arr), sizeof(v_arr[0]), &v_arr_num, &param_ops_int, v_arr};

int cb_set(const char *val, const kernel_param *kp)
{
	snprintf(v_cb_seen, sizeof(v_cb_seen), "[%s]", val ?: "(null)");
	return val && !strcmp(val, "bad") ? -EINVAL : 0;
}

const kernel_param_ops_table cb_ops = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = cb_set,
	.get = nullptr,
	.free = nullptr,
};

#define P(n, o, a, lvl, fl) \
	{.name = n, .mod = nullptr, .ops = o, .perm = 0644, .level = lvl, .flags = fl, .arg = (void *)(a)}

const kernel_param params[] = {
	P("my_int", &param_ops_int, &v_int, -1, 0),
	P("my_uint", &param_ops_uint, &v_uint, -1, 0),
	P("my_flag", &param_ops_bool, &v_flag, -1, 0),
	P("inv", &param_ops_invbool, &v_inv, -1, 0),
	P("bint", &param_ops_bint, &v_bint, -1, 0),
	P("cp", &param_ops_charp, &v_cp, -1, 0),
	P("str", &param_ops_string, &str_desc, -1, 0),
	P("arr", &param_array_ops, &arr_desc, -1, 0),
	P("level3", &param_ops_int, &v_level3, 3, 0),
	P("once", &param_ops_bool_enable_only, &v_once, -1, 0),
	P("hex", &param_ops_hexint, &v_hex, -1, 0),
	P("us", &param_ops_ushort, &v_ushort, -1, 0),
	P("comp.unsafe_p", &param_ops_int, &v_unsafe, -1, KERNEL_PARAM_FL_UNSAFE),
	P("cb", &cb_ops, nullptr, -1, 0),
};

char unknown_seen[256];

int collect_unknown(char *param, char *val, const char *doing, void *arg)
{
	size_t len = strlen(unknown_seen);
	snprintf(unknown_seen + len, sizeof(unknown_seen) - len, "%s%s%s%s;", param, val ? "=" : "",
		 val ?: "", "");
	return 0;
}

void reset_values(void)
{
	v_int = 7;
	v_uint = 0;
	v_flag = false;
	v_inv = false;
	v_bint = 0;
	param_free_charp(&v_cp);
	v_cp = nullptr;
	strscpy(v_str, "init", sizeof(v_str));
	v_arr[0] = v_arr[1] = 0;
	v_arr_num = 0;
	v_level3 = 0;
	v_once = false;
	v_cb_seen[0] = 0;
	unknown_seen[0] = 0;
}

char line[COMMAND_LINE_SIZE];

// Parses text (copied) with the test table; returns what parse_args did.
char *parse(const char *text, bool with_unknown = true)
{
	strscpy(line, text, sizeof(line));
	return parse_args("test", line, params, ARRAY_SIZE(params), -1, -1, nullptr,
			  with_unknown ? collect_unknown : nullptr);
}

// The text of a recent record of the log: 0 is the newest.
const char *log_line(unsigned int back)
{
	static char buf[PRINTKRB_RECORD_MAX];
	printk_info info;
	printk_record_view r;
	u64 next = prb_next_seq(prb);

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	if (next <= back || !prb_read_valid(prb, next - 1 - back, &r))
		return "";
	buf[min((unsigned int)info.text_len, (unsigned int)sizeof(buf) - 1)] = 0;
	return buf;
}

void test_command_line_table(ktest *t)
{
	static const struct {
		const char *line;
		int ret;		// 0, or the last error
		const char *rest;	// text after "--", or null
		int v_int;
		const char *cp;
		bool flag;
		const char *unknown;
	} cases[] = {
		{"my_int=5 my-flag \"cp=a b\" unknown1 k=v", 0, nullptr, 5, "a b", true, "unknown1;k=v;"},
		{"cp=\"x y z\" my_int=0x10", 0, nullptr, 16, "x y z", false, ""},
		{"my_int=1 my_int=2 my_int=-3", 0, nullptr, -3, nullptr, false, ""},
		{"   my_int=4    my_flag=0   ", 0, nullptr, 4, nullptr, false, ""},
		{"my_int", -EINVAL, nullptr, 7, nullptr, false, ""},
		{"my_int= my_flag", -EINVAL, nullptr, 7, nullptr, true, ""},
		{"my_int=abc cp=ok", -EINVAL, nullptr, 7, "ok", false, ""},
		{"my_int=99999999999", -ERANGE, nullptr, 7, nullptr, false, ""},
		{"my_flag=maybe", -EINVAL, nullptr, 7, nullptr, false, ""},
		{"a -- my_int=9 b", 0, "my_int=9 b", 7, nullptr, false, "a;"},
		{"my_int=3 --", 0, "", 3, nullptr, false, ""},
		{"my_int=x -- rest", -EINVAL, nullptr, 7, nullptr, false, ""},
		{"\"quoted word\" x= =y", 0, nullptr, 7, nullptr, false, "quoted word;x=;=y;"},
		{"level3=5 my_int=1", 0, nullptr, 1, nullptr, false, ""},
		{"cp=", 0, nullptr, 7, "", false, ""},
	};

	for (const auto &c : cases) {
		reset_values();
		char *ret = parse(c.line);
		if (c.rest) {
			KEXPECT_FALSE(t, IS_ERR_OR_NULL(ret));
			if (!IS_ERR_OR_NULL(ret))
				KEXPECT_STREQ(t, ret, c.rest);
		} else if (c.ret) {
			KEXPECT_EQ(t, IS_ERR(ret) ? PTR_ERR(ret) : 0, c.ret);
		} else {
			KEXPECT_TRUE(t, ret == nullptr);
		}
		KEXPECT_EQ(t, v_int, c.v_int);
		KEXPECT_EQ(t, v_flag, c.flag);
		if (c.cp)
			KEXPECT_STREQ(t, v_cp, c.cp);
		else
			KEXPECT_TRUE(t, v_cp == nullptr);
		KEXPECT_STREQ(t, unknown_seen, c.unknown);
		KEXPECT_EQ(t, v_level3, 0);	// level 3 is not parsed at level -1
	}
}

// The largest command line: 2047 characters, its last option intact.
void test_longest_command_line(ktest *t)
{
	static char text[COMMAND_LINE_SIZE];
	unsigned int len = 0, words = 0;

	while (len + 3 <= COMMAND_LINE_SIZE - 1 - 12) {
		len += snprintf(text + len, sizeof(text) - len, "w%u ", words % 10);
		words++;
	}
	while (len < COMMAND_LINE_SIZE - 1 - 12)
		text[len++] = 'z';
	text[len++] = ' ';
	len += snprintf(text + len, sizeof(text) - len, "my_int=4242");
	KASSERT_EQ(t, len, COMMAND_LINE_SIZE - 1);

	reset_values();
	char *ret = parse(text);
	KEXPECT_TRUE(t, ret == nullptr);
	KEXPECT_EQ(t, v_int, 4242);
	unsigned int seen = 0;
	for (const char *p = unknown_seen; *p; p++)
		seen += *p == ';';
	KEXPECT_TRUE(t, seen >= 20);
}

// Messages name the option, the value and the parameter exactly; a setter
// that explains itself does so first.
void test_error_messages(ktest *t)
{
	static const struct {
		const char *line;
		bool with_unknown;
		int ret;
		const char *message;
		const char *before;
	} cases[] = {
		{"my_int=abc", true, -EINVAL, "test: `abc' invalid for parameter `my_int'", nullptr},
		{"my_int", true, -EINVAL, "test: `' invalid for parameter `my_int'", nullptr},
		{"nosuch=1", false, -ENOENT, "test: Unknown parameter `nosuch'", nullptr},
		{"str=0123456789", true, -ENOSPC, "test: `0123456789' too large for parameter `str'",
		 "str: string doesn't fit in 7 chars."},
		// The array cut its value at the commas while setting it.
		{"arr=1,2,3", true, -EINVAL, "test: `1' invalid for parameter `arr'",
		 "arr: can only take 2 arguments"},
	};
	static char message[PRINTKRB_RECORD_MAX], before[PRINTKRB_RECORD_MAX];

	for (const auto &c : cases) {
		reset_values();
		char *ret = parse(c.line, c.with_unknown);
		strscpy(message, log_line(0), sizeof(message));
		strscpy(before, log_line(1), sizeof(before));
		KEXPECT_EQ(t, IS_ERR(ret) ? PTR_ERR(ret) : 0, c.ret);
		KEXPECT_STREQ(t, message, c.message);
		if (c.before)
			KEXPECT_STREQ(t, before, c.before);
	}
}

// Setters of the types beyond int: strings, arrays, booleans of every
// flavour, ranges, and a callback.
void test_types(ktest *t)
{
	reset_values();
	KEXPECT_EQ(t, PTR_ERR(parse("str=0123456789")), -ENOSPC);
	KEXPECT_STREQ(t, v_str, "init");
	// The setter's own message comes before parse_args' one.
	KEXPECT_TRUE(t, parse("str=1234567") == nullptr);
	KEXPECT_STREQ(t, v_str, "1234567");

	parse("arr=1,2,3");
	KEXPECT_EQ(t, v_arr_num, 2);
	KEXPECT_EQ(t, v_arr[0], 1);
	KEXPECT_EQ(t, v_arr[1], 2);
	KEXPECT_TRUE(t, parse("arr=5") == nullptr);
	KEXPECT_EQ(t, v_arr_num, 1);
	KEXPECT_EQ(t, v_arr[0], 5);
	KEXPECT_EQ(t, PTR_ERR(parse("arr")), -EINVAL);

	KEXPECT_TRUE(t, parse("inv=1 bint once hex=0xab us=65535") == nullptr);
	KEXPECT_FALSE(t, v_inv);
	KEXPECT_EQ(t, v_bint, 1);
	KEXPECT_TRUE(t, v_once);
	KEXPECT_EQ(t, v_hex, 0xab);
	KEXPECT_EQ(t, v_ushort, 65535);
	KEXPECT_EQ(t, PTR_ERR(parse("us=65536")), -ERANGE);
	KEXPECT_EQ(t, PTR_ERR(parse("once=N")), -EROFS);
	KEXPECT_TRUE(t, v_once);
	KEXPECT_TRUE(t, parse("once=Y") == nullptr);

	KEXPECT_TRUE(t, parse("cb") == nullptr);
	KEXPECT_STREQ(t, v_cb_seen, "[(null)]");
	KEXPECT_EQ(t, PTR_ERR(parse("cb=bad")), -EINVAL);
	KEXPECT_STREQ(t, v_cb_seen, "[bad]");

	kernel_param kp = params[1];
	KEXPECT_EQ(t, param_set_uint_minmax("5", &kp, 1, 10), 0);
	KEXPECT_EQ(t, v_uint, 5);
	KEXPECT_EQ(t, param_set_uint_minmax("11", &kp, 1, 10), -EINVAL);
	KEXPECT_EQ(t, param_set_uint_minmax(nullptr, &kp, 1, 10), -EINVAL);
	KEXPECT_EQ(t, v_uint, 5);
}

// The get forms (what /sys/module shows).
void test_get_forms(ktest *t)
{
	static char buf[PAGE_SIZE];

	reset_values();
	parse("my_int=-12 my_flag inv=0 hex=0xab arr=3,4 cp=text str=abc");
	static const struct {
		unsigned int index;
		const char *text;
	} cases[] = {
		{0, "-12\n"}, {2, "Y\n"}, {3, "N\n"}, {10, "0x0000ab\n"},
		{7, "3,4\n"}, {5, "text\n"}, {6, "abc\n"},
	};
	for (const auto &c : cases) {
		int len = params[c.index].ops->get(buf, &params[c.index]);
		KEXPECT_STREQ(t, buf, c.text);
		KEXPECT_EQ(t, len, strlen(c.text));
	}
}

// Setting an unsafe parameter says so and taints the kernel.
void test_unsafe_parameter(ktest *t)
{
	static char message[PRINTKRB_RECORD_MAX];

	reset_values();
	char *ret = parse("comp.unsafe-p=3");
	strscpy(message, log_line(0), sizeof(message));
	KEXPECT_TRUE(t, ret == nullptr);
	KEXPECT_EQ(t, v_unsafe, 3);
	KEXPECT_STREQ(t, message, "Setting dangerous option comp.unsafe_p - tainting kernel");
	KEXPECT_TRUE(t, test_taint(TAINT_USER));
}

const char *saved_argv[MAX_INIT_ARGS + 2];
const char *saved_envp[MAX_INIT_ENVS + 2];

void vectors_begin(void)
{
	memcpy(saved_argv, init_argument_vector, sizeof(saved_argv));
	memcpy(saved_envp, init_environment, sizeof(saved_envp));
	memset(init_argument_vector, 0, sizeof(saved_argv));
	memset(init_environment, 0, sizeof(saved_envp));
	init_argument_vector[0] = "init";
	init_environment[0] = "HOME=/";
	init_environment[1] = "TERM=omvek";
}

void vectors_end(void)
{
	memcpy(init_argument_vector, saved_argv, sizeof(saved_argv));
	memcpy(init_environment, saved_envp, sizeof(saved_envp));
}

void join(const char *const *vec, char *out, size_t size)
{
	out[0] = 0;
	for (unsigned int i = 0; vec[i]; i++) {
		size_t len = strlen(out);
		snprintf(out + len, size - len, "%s%s", i ? "|" : "", vec[i]);
	}
}

// Unknown options go to the first program: "name=value" to its environment
// (the last value of a name wins), bare words and everything after "--" to
// its arguments; "component.name" options that nobody declared are dropped.
void test_options_for_first_program(ktest *t)
{
	static char text[COMMAND_LINE_SIZE];
	char argv[256], envp[256];

	strscpy(text, "foo=1 bar foo=2 comp.param=3 \"env=a b\" val=\"q r\" -- x=1 \"y z\"",
		sizeof(text));
	vectors_begin();
	parse_boot_params(text);
	join(init_argument_vector, argv, sizeof(argv));
	join(init_environment, envp, sizeof(envp));
	vectors_end();

	KEXPECT_STREQ(t, argv, "init|bar|x=1|y z");
	KEXPECT_STREQ(t, envp, "HOME=/|TERM=omvek|foo=2|env=a b|val=q r");
}

// More options than the vectors hold are dropped; the vectors stay
// terminated.
void test_too_many_options(ktest *t)
{
	static char text[COMMAND_LINE_SIZE];
	unsigned int len = 0;

	for (unsigned int i = 0; i < 40; i++)
		len += snprintf(text + len, sizeof(text) - len, "a%u e%u=%u ", i, i, i);
	vectors_begin();
	parse_boot_params(text);
	unsigned int argc = 0, envc = 0;
	while (init_argument_vector[argc])
		argc++;
	while (init_environment[envc])
		envc++;
	const char *last_arg = init_argument_vector[argc - 1];
	vectors_end();

	KEXPECT_EQ(t, argc, MAX_INIT_ARGS);
	KEXPECT_EQ(t, envc, MAX_INIT_ENVS);
	KEXPECT_STREQ(t, last_arg, "a30");
}

// This boot's own command line: the test runner's "ktest" reached the first
// program, the console options did not.
void test_boot_command_line(ktest *t)
{
	bool ktest_arg = false;
	for (unsigned int i = 0; init_argument_vector[i]; i++)
		ktest_arg |= !strcmp(init_argument_vector[i], "ktest");
	KEXPECT_TRUE(t, ktest_arg);
	for (unsigned int i = 0; init_environment[i]; i++)
		KEXPECT_TRUE(t, strncmp(init_environment[i], "console=", 8) &&
				     strncmp(init_environment[i], "earlyprintk=", 12));
	KEXPECT_STREQ(t, init_argument_vector[0], "init");
}

} // namespace

KTEST_SUITE(params,
	    KTEST_CASE(test_command_line_table),
	    KTEST_CASE(test_longest_command_line),
	    KTEST_CASE(test_error_messages),
	    KTEST_CASE(test_types),
	    KTEST_CASE(test_get_forms),
	    KTEST_CASE(test_unsafe_parameter),
	    KTEST_CASE(test_options_for_first_program),
	    KTEST_CASE(test_too_many_options),
	    KTEST_CASE(test_boot_command_line));
