// Futexes between processes: a word in a MAP_SHARED file mapping is one
// futex for every process that maps the file page, at whatever address,
// and for memory shared across fork; a process-shared futex mutex keeps a
// counter in such a page exact. Private futexes never match across
// processes, and a private anonymous page shared copy-on-write after fork
// is not one futex either. A process that executes a new program gives up
// the robust futexes it holds.
#include "../lib/futex.h"
#include "../lib/exec_util.h"

namespace {

const char path[] = "/futex_shared_page";

struct robust_list_rec {
	u32 next;
	volatile u32 lock;
};

struct shared_page {
	volatile u32 word;
	volatile u32 ready;
	u_mutex lock;
	volatile long counter;
};

shared_page *map_page(long fd)
{
	void *p = u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	return (long)p < 0 && (long)p > -4096 ? nullptr : (shared_page *)p;
}

// Waits for a child to become ready, lets it queue, and returns it.
void await_ready(shared_page *pg)
{
	while (!pg->ready)
		nanosleep_ms(1);
	nanosleep_ms(30);
}

long open_page()
{
	long fd = u_open(path, O_CREAT | O_RDWR, 0600);
	if (fd >= 0)
		u_ftruncate(fd, PAGE);
	return fd;
}

// The child maps the file again, at an address of its own, and waits.
int wait_on_own_mapping(ulong)
{
	long fd = u_open(path, O_RDWR);
	shared_page *mine = fd >= 0 ? map_page(fd) : nullptr;
	if (!mine)
		return 10;
	mine->ready = 1;
	long r = u_futex(&mine->word, FUTEX_WAIT, 0);
	return r == 0 ? 0 : 11;
}

shared_page *inherited;

// The child uses the mapping it inherited.
int wait_on_inherited(ulong flags)
{
	timespec64_rec limit = {0, 300000000};
	inherited->ready = 1;
	long r = u_futex(&inherited->word, FUTEX_WAIT | (int)flags, 0, (long)&limit);
	if (flags & FUTEX_PRIVATE)
		return r == -ETIMEDOUT ? 0 : 12;
	return r == 0 ? 0 : 13;
}

volatile u32 anon_word;

// A private anonymous page: after fork each process has its own key.
int wait_on_private_anon(ulong)
{
	timespec64_rec limit = {0, 300000000};
	inherited->ready = 1;
	long r = u_futex(&anon_word, FUTEX_WAIT, 0, (long)&limit);
	return r == -ETIMEDOUT ? 0 : 14;
}

int count_in_child(ulong)
{
	for (int i = 0; i < 20000; i++) {
		mutex_lock(&inherited->lock, 0);
		inherited->counter = inherited->counter + 1;
		mutex_unlock(&inherited->lock, 0);
	}
	return 0;
}

// The last thread of a process does not clear its child-TID word: nobody
// is left in the address space to join it.
int clear_word_of_last_thread(ulong)
{
	inherited->word = 77;
	return set_tid_address(&inherited->word) == gettid() ? 0 : 40;
}

const char self_path[] = "/futex_shared_self";

// Holds a robust lock in the shared page and executes a new program (this
// one again, told so by its argument).
int robust_then_exec(ulong)
{
	robust_head_rec *h = (robust_head_rec *)((char *)inherited + 64);
	robust_list_rec *e = (robust_list_rec *)((char *)inherited + 128);
	e->lock = (u32)gettid();
	e->next = (u32)(ulong)h;
	h->next = (u32)(ulong)e;
	h->futex_offset = 4;
	h->pending = 0;
	if (set_robust_list(h))
		return 30;
	const char *const argv[] = {"futex_shared", "exec-child", nullptr};
	const char *const envp[] = {nullptr};
	exec_util::execve(self_path, argv, envp);
	return 31;
}

long start_child(int (*fn)(ulong), ulong arg)
{
	long pid = fork();
	if (pid == 0)
		exit(fn(arg));
	return pid;
}

} // namespace

int main(int argc, char **argv)
{
	// The program after the exec: it starts without a robust list.
	if (argc > 1 && exec_util::same(argv[1], "exec-child")) {
		u32 head = 1, len = 0;
		return get_robust_list(0, &head, &len) == 0 && head == 0 ? 0 : 32;
	}
	long fd = open_page();
	CHECK_EQ(fd >= 0, 1);
	shared_page *pg = map_page(fd);
	CHECK_EQ(pg != nullptr, 1);
	if (!pg)
		return failures;
	inherited = pg;

	// Another mapping of the same page at another address.
	pg->word = 0;
	pg->ready = 0;
	long pid = start_child(wait_on_own_mapping, 0);
	await_ready(pg);
	CHECK_EQ(u_futex(&pg->word, FUTEX_WAKE, 1), 1);
	CHECK_EQ(wait_for(pid), exited_with(0));

	// The mapping inherited across fork, shared flag.
	pg->ready = 0;
	pid = start_child(wait_on_inherited, 0);
	await_ready(pg);
	CHECK_EQ(u_futex(&pg->word, FUTEX_WAKE, 1), 1);
	CHECK_EQ(wait_for(pid), exited_with(0));

	// Private waits never meet another process's private wakes.
	pg->ready = 0;
	pid = start_child(wait_on_inherited, FUTEX_PRIVATE);
	await_ready(pg);
	CHECK_EQ(u_futex(&pg->word, FUTEX_WAKE | FUTEX_PRIVATE, 1), 0);
	CHECK_EQ(u_futex(&pg->word, FUTEX_WAKE, 1), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));

	// A copy-on-write anonymous page is keyed by its address space.
	pg->ready = 0;
	pid = start_child(wait_on_private_anon, 0);
	await_ready(pg);
	CHECK_EQ(u_futex(&anon_word, FUTEX_WAKE, 1), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));

	// A process-shared mutex in the page.
	pg->counter = 0;
	pg->lock.word = 0;
	pid = start_child(count_in_child, 0);
	for (int i = 0; i < 20000; i++) {
		mutex_lock(&pg->lock, 0);
		pg->counter = pg->counter + 1;
		mutex_unlock(&pg->lock, 0);
	}
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(pg->counter, 40000);

	pid = start_child(clear_word_of_last_thread, 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(pg->word, 77);

	// The robust lock of a process that executes a new program.
	CHECK_EQ(exec_util::write_self(self_path), 0);
	pid = start_child(robust_then_exec, 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(((robust_list_rec *)((char *)pg + 128))->lock, FUTEX_OWNER_DIED);
	u_unlink(self_path);

	u_munmap(pg, PAGE);
	u_close(fd);
	u_unlink(path);
	return failures;
}
