// The memory of a process as its directory shows it: the sizes of "statm"
// and of the Vm lines of "status", and the region list of "maps".
#include "internal.h"

#include <asm/atomic64_32.h>

#include <omvek/atomic.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kdev_t.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/ptrace.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>

namespace {

unsigned long mm_counter(mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_counters[member]);
	return v < 0 ? 0 : (unsigned long)v;
}

void seq_put_kb(seq_file *m, const char *header, unsigned long pages)
{
	seq_put_decimal_ull_width(m, header, pages * (PAGE_SIZE / 1024), 8);
}

} // namespace

unsigned long mm_resident_pages(mm_struct *mm)
{
	return mm_counter(mm, MM_ANONPAGES) + mm_counter(mm, MM_FILEPAGES) +
	       mm_counter(mm, MM_SHMEMPAGES);
}

unsigned long task_vsize(mm_struct *mm) { return PAGE_SIZE * mm->total_pages; }

unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident)
{
	*shared = mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_SHMEMPAGES);
	*text = ((PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK)) >> PAGE_SHIFT);
	*data = mm->data_pages + mm->stack_pages;
	*resident = *shared + mm_counter(mm, MM_ANONPAGES);
	return mm->total_pages;
}

void task_mem(seq_file *m, mm_struct *mm)
{
	unsigned long anon = mm_counter(mm, MM_ANONPAGES);
	unsigned long file = mm_counter(mm, MM_FILEPAGES);
	unsigned long shmem = mm_counter(mm, MM_SHMEMPAGES);
	unsigned long hiwater_vm = mm->vm_high_water, total_vm = mm->total_pages;
	if (hiwater_vm < total_vm)
		hiwater_vm = total_vm;
	unsigned long total_rss = anon + file + shmem;
	unsigned long hiwater_rss = mm->rss_high_water;
	if (hiwater_rss < total_rss)
		hiwater_rss = total_rss;
	unsigned long text = PAGE_ALIGN(mm->code_end) - (mm->code_start & PAGE_MASK);
	unsigned long exec_bytes = mm->exec_pages << PAGE_SHIFT;
	if (text > exec_bytes)
		text = exec_bytes;
	unsigned long lib = exec_bytes - text;

	seq_put_kb(m, "VmPeak:\t", hiwater_vm);
	seq_put_kb(m, " kB\nVmSize:\t", total_vm);
	seq_put_kb(m, " kB\nVmLck:\t", mm->locked_pages);
	seq_put_kb(m, " kB\nVmPin:\t", (unsigned long)atomic64_read(&mm->pinned_pages));
	seq_put_kb(m, " kB\nVmHWM:\t", hiwater_rss);
	seq_put_kb(m, " kB\nVmRSS:\t", total_rss);
	seq_put_kb(m, " kB\nRssAnon:\t", anon);
	seq_put_kb(m, " kB\nRssFile:\t", file);
	seq_put_kb(m, " kB\nRssShmem:\t", shmem);
	seq_put_kb(m, " kB\nVmData:\t", mm->data_pages);
	seq_put_kb(m, " kB\nVmStk:\t", mm->stack_pages);
	seq_put_decimal_ull_width(m, " kB\nVmExe:\t", text >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmLib:\t", lib >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmPTE:\t",
				  (unsigned long)atomic_long_read(&mm->page_table_bytes) >> 10, 8);
	seq_put_kb(m, " kB\nVmSwap:\t", mm_counter(mm, MM_SWAPENTS));
	seq_puts(m, " kB\n");
}

// ---- maps ---------------------------------------------------------------------------------------

namespace {

// Positions: the start address of the region to show next; then these two.
constexpr loff_t MAPS_AFTER_LAST = -2;
constexpr loff_t MAPS_END = -1;

struct maps_iterator_state {
	inode *ino;
	task_struct *task;
	mm_struct *mm;
};

vm_area_struct *m_next_vma(maps_iterator_state *priv, vm_area_struct *vma, loff_t *ppos)
{
	vm_area_struct *next = vma_next_of(priv->mm, vma);
	*ppos = next ? (loff_t)next->region_start : MAPS_AFTER_LAST;
	return next;
}

void *m_start(seq_file *m, loff_t *ppos)
{
	maps_iterator_state *priv = (maps_iterator_state *)m->private_data;
	loff_t last_addr = *ppos;
	if (last_addr == MAPS_END || last_addr == MAPS_AFTER_LAST)
		return nullptr;
	priv->task = get_proc_task(priv->ino);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	mm_struct *mm = priv->mm;
	if (!mm || !mmget_not_zero(mm)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (down_read_killable(&mm->mmap_lock)) {
		mmput(mm);
		put_task_struct(priv->task);
		priv->task = nullptr;
		return ERR_PTR(-EINTR);
	}
	vm_area_struct *vma = find_vma(mm, (unsigned long)last_addr);
	if (!vma) {
		*ppos = MAPS_AFTER_LAST;
		return nullptr;
	}
	*ppos = (loff_t)vma->region_start;
	return vma;
}

void *m_next(seq_file *m, void *v, loff_t *ppos)
{
	if (*ppos == MAPS_AFTER_LAST) {
		*ppos = MAPS_END;
		return nullptr;
	}
	return m_next_vma((maps_iterator_state *)m->private_data, (vm_area_struct *)v, ppos);
}

void m_stop(seq_file *m, void *)
{
	maps_iterator_state *priv = (maps_iterator_state *)m->private_data;
	if (!priv->task)
		return;
	up_read(&priv->mm->mmap_lock);
	mmput(priv->mm);
	put_task_struct(priv->task);
	priv->task = nullptr;
}

// The file's path with newlines escaped, written straight into the buffer.
void seq_file_path(seq_file *m, file *f)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;
	if (size) {
		char *p = d_path(&f->path, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, "\n");
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
}

// The width of the address, flags, offset, device and inode columns that
// names are aligned after.
constexpr size_t MAPS_NAME_COLUMN = 48;

int show_map(seq_file *m, void *v)
{
	vm_area_struct *vma = (vm_area_struct *)v;
	mm_struct *mm = vma->owner_mm;
	file *f = vma->file;
	unsigned long flags = vma->region_flags;
	u32 dev = 0;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	if (f) {
		inode *in = f->inode;
		dev = in->sb->s_dev_number;
		ino = in->ino;
		pgoff = (unsigned long long)vma->page_offset << PAGE_SHIFT;
	}
	seq_setwidth(m, MAPS_NAME_COLUMN);
	seq_put_hex_ll(m, nullptr, vma->region_start, 8);
	seq_put_hex_ll(m, "-", vma->region_end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & REGION_READ ? 'r' : '-');
	seq_putc(m, flags & REGION_WRITE ? 'w' : '-');
	seq_putc(m, flags & REGION_EXEC ? 'x' : '-');
	seq_putc(m, flags & REGION_MAY_SHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');

	if (f) {
		seq_pad(m, ' ');
		seq_file_path(m, f);
		goto done;
	}
	{
		const char *name = nullptr;
		if (vma->ops && vma->ops->name)
			name = vma->ops->name(vma);
		if (!name) {
			if (!mm)
				name = "[vdso]";
			else if (vma->region_start <= mm->heap_end && vma->region_end >= mm->heap_start)
				name = "[heap]";
			else if (vma->region_start <= mm->stack_start && vma->region_end >= mm->stack_start)
				name = "[stack]";
		}
		if (name) {
			seq_pad(m, ' ');
			seq_puts(m, name);
		}
	}
done:
	seq_putc(m, '\n');
	return 0;
}

const seq_ops_table proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_map,
};

int pid_maps_open(inode *ino, file *f)
{
	maps_iterator_state *priv =
		(maps_iterator_state *)__seq_open_private(f, &proc_pid_maps_op, sizeof(*priv));
	if (!priv)
		return -ENOMEM;
	priv->ino = ino;
	task_struct *task = get_proc_task(ino);
	mm_struct *mm = nullptr;
	if (task) {
		mm = mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
		put_task_struct(task);
	} else {
		mm = (mm_struct *)ERR_PTR(-ESRCH);
	}
	if (IS_ERR(mm) && PTR_ERR(mm) != -ESRCH) {
		seq_release_private(ino, f);
		return (int)PTR_ERR(mm);
	}
	if (IS_ERR(mm)) {
		mm = nullptr;
	} else {
		// The file holds the record only; the regions go with the process.
		mmgrab(mm);
		mmput(mm);
	}
	priv->mm = mm;
	return 0;
}

int proc_map_release(inode *ino, file *f)
{
	seq_file *seq = (seq_file *)f->private_data;
	maps_iterator_state *priv = (maps_iterator_state *)seq->private_data;
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(ino, f);
}

} // namespace

const file_ops_table proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_maps_open,
	.release = proc_map_release,
};
