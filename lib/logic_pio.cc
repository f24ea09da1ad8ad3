// The logical port I/O range registry.
#include <omvek/kernel.h>
#include <omvek/logic_pio.h>
#include <omvek/mutex.h>
#include <omvek/rculist.h>

namespace {

LIST_HEAD(io_range_list);
DEFINE_MUTEX(io_range_mutex);

constexpr u64 sz_64k = 0x10000;

bool in_range64(u64 val, u64 start, u64 len) { return val >= start && val - start < len; }

// The range whose logical window holds `pio`; the caller holds the RCU
// read lock.
logic_pio_range *find_io_range(unsigned long pio)
{
	logic_pio_range *range;

	list_for_each_entry_rcu(range, &io_range_list, list)
		if (in_range64(pio, range->io_start, range->size))
			return range;
	pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
	return nullptr;
}

} // namespace

// Registers a range and assigns its logical start. -EINVAL for a malformed
// range, -EEXIST for a second range of one firmware node, -EFAULT for
// memory-mapped hardware ranges that overlap, -E2BIG when the logical
// space is full. A memory-mapped range too big for the space left is cut
// to 64 KiB when that much still fits.
int logic_pio_register_range(logic_pio_range *new_range)
{
	logic_pio_range *range;
	u64 start, end, mmio_end = 0, iio_sz = MMIO_UPPER_LIMIT;

	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;
	if (new_range->flags != LOGIC_PIO_INDIRECT && new_range->flags != LOGIC_PIO_CPU_MMIO)
		return -EINVAL;
	// A hardware range that wraps around cannot be compared with others.
	if (new_range->size > ~0ULL - new_range->hw_start)
		return -EINVAL;

	start = new_range->hw_start;
	end = new_range->hw_start + new_range->size;

	mutex_guard g(&io_range_mutex);
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode)
			return -EEXIST;
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			// Memory-mapped hardware ranges must not overlap.
			if (start >= range->hw_start + range->size || end < range->hw_start)
				mmio_end = range->io_start + range->size;
			else
				return -EFAULT;
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	// The window must end by the last port: [base, base + size - 1],
	// compared without letting base + size wrap.
	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end > MMIO_UPPER_LIMIT || new_range->size > MMIO_UPPER_LIMIT + 1 - mmio_end) {
			if (mmio_end > MMIO_UPPER_LIMIT || sz_64k > MMIO_UPPER_LIMIT + 1 - mmio_end)
				return -E2BIG;
			new_range->size = sz_64k;
			pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
		}
		new_range->io_start = mmio_end;
	} else {
		if (iio_sz > IO_SPACE_LIMIT || new_range->size > IO_SPACE_LIMIT + 1 - iio_sz)
			return -E2BIG;
		new_range->io_start = iio_sz;
	}

	list_add_tail_rcu(&new_range->list, &io_range_list);
	return 0;
}

// Removes a range; returns once no lookup can still see it.
void logic_pio_unregister_range(logic_pio_range *range)
{
	{
		mutex_guard g(&io_range_mutex);
		list_del_rcu(&range->list);
	}
	synchronize_rcu();
}

// The registered range of a firmware node, or none.
logic_pio_range *find_io_range_by_fwnode(fwnode_handle *fwnode)
{
	logic_pio_range *range, *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->fwnode == fwnode) {
			found = range;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

// Hardware address of a logical port, or all ones for a port in no range.
u64 logic_pio_to_hwaddr(unsigned long pio)
{
	u64 addr = ~0ULL;

	rcu_read_lock();
	logic_pio_range *range = find_io_range(pio);
	if (range)
		addr = range->hw_start + pio - range->io_start;
	rcu_read_unlock();
	return addr;
}

// Logical port of hardware address `addr` in the indirect range of
// `fwnode`, which must hold at least `size` bytes; all ones otherwise.
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, u64 addr, u64 size)
{
	logic_pio_range *range = find_io_range_by_fwnode(fwnode);

	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0UL;
	}
	if (range->size < size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
		return ~0UL;
	}
	// An address outside the range would translate into some other
	// range's ports.
	if (!in_range64(addr, range->hw_start, range->size)) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0UL;
	}
	return addr - range->hw_start + range->io_start;
}

// Logical port of a processor memory-mapped I/O address; all ones when no
// registered range holds it.
unsigned long logic_pio_trans_cpuaddr(u64 addr)
{
	logic_pio_range *range;
	unsigned long pio = ~0UL;

	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->flags != LOGIC_PIO_CPU_MMIO)
			continue;
		if (in_range64(addr, range->hw_start, range->size)) {
			pio = addr - range->hw_start + range->io_start;
			break;
		}
	}
	rcu_read_unlock();
	if (pio == ~0UL)
		pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
	return pio;
}
