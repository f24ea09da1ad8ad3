// A debugger writing into its tracee's read-only memory: POKETEXT patches
// the tracee's text (which the process itself cannot write) through a
// private copy of the page, so the program file's page, which the tracer's
// own text maps too, keeps its bytes; the same for a read-only private
// anonymous mapping. A shared read-only mapping of a file is not written.
#include "../lib/ptrace.h"

namespace {

enum : long {
	EIO_ = 5,
};

// The code patched: returns 1 as compiled.
__attribute__((noinline, aligned(16))) int answer()
{
	int v;
	__asm__ __volatile__("movl $1, %0" : "=r"(v));
	return v;
}

volatile const int *ro_word;

void patch_text()
{
	long pid = traced_child(answer);
	// mov $42, %eax; ret; the two bytes after stay as they are.
	long before = 0, second = 0;
	CHECK_EQ(ptrace(PT_PEEKTEXT, pid, (long)&answer, (long)&before), 0);
	CHECK_EQ(ptrace(PT_PEEKTEXT, pid, (long)&answer + 4, (long)&second), 0);
	const unsigned char code[6] = {0xb8, 42, 0, 0, 0, 0xc3};
	u32 words[2] = {0, (u32)second};
	for (int i = 0; i < 6; i++)
		((unsigned char *)words)[i] = code[i];
	CHECK_EQ(ptrace(PT_POKETEXT, pid, (long)&answer, (long)words[0]), 0);
	CHECK_EQ(ptrace(PT_POKETEXT, pid, (long)&answer + 4, (long)words[1]), 0);
	long after = 0;
	CHECK_EQ(ptrace(PT_PEEKTEXT, pid, (long)&answer, (long)&after), 0);
	CHECK_EQ((u32)after, words[0]);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(42));
	// The tracer's text, the same page of the same file, is untouched.
	CHECK_EQ(answer(), 1);
	// And a fresh child sees the file's bytes too.
	long again = traced_child(answer);
	long w = 0;
	CHECK_EQ(ptrace(PT_PEEKTEXT, again, (long)&answer, (long)&w), 0);
	CHECK_EQ(w, before);
	CHECK_EQ(ptrace(PT_CONT, again, 0, 0), 0);
	CHECK_EQ(wait_for(again), exited_with(1));
}

int report_ro() { return *ro_word; }

void patch_read_only_anon()
{
	long m = mmap_anon(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK_EQ(m > 0, 1);
	ro_word = (volatile const int *)m;
	long pid = traced_child(report_ro);
	CHECK_EQ(ptrace(PT_POKETEXT, pid, m, 57), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(57));
	CHECK_EQ(*ro_word, 0);
	// Nothing mapped: -EIO.
	pid = traced_child(report_ro);
	CHECK_EQ(ptrace(PT_POKETEXT, pid, 16, 1), -EIO_);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
}

void shared_read_only_file()
{
	long fd = u_open("/poketext.dat", O_CREAT | O_RDWR, 0600);
	CHECK_EQ(fd >= 0, 1);
	int v = 5;
	CHECK_EQ(u_write(fd, &v, 4), 4);
	u_close(fd);
	fd = u_open("/poketext.dat", O_RDONLY);
	void *p = u_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK_EQ((long)p > 0, 1);
	ro_word = (volatile const int *)p;
	long pid = traced_child(report_ro);
	CHECK_EQ(ptrace(PT_POKETEXT, pid, (long)p, 9), -EIO_);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(5));
	u_close(fd);
	u_unlink("/poketext.dat");
}

} // namespace

int main(int, char **)
{
	patch_text();
	patch_read_only_anon();
	shared_read_only_file();
	return failures;
}
