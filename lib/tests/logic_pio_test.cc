#include <gtest/gtest.h>

#include <string>

#include "host_support.h"
#include <omvek/errno.h>
#include <omvek/logic_pio.h>
#include <omvek/printk.h>

namespace {

char node_storage[8];
fwnode_handle *node(int i) { return (fwnode_handle *)&node_storage[i]; }

const logic_pio_host_ops host_ops = {};

logic_pio_range mmio(int n, u64 hw, u64 size)
{
	logic_pio_range r{};
	r.fwnode = node(n);
	r.hw_start = hw;
	r.size = size;
	r.flags = LOGIC_PIO_CPU_MMIO;
	return r;
}

logic_pio_range indirect(int n, u64 hw, u64 size)
{
	logic_pio_range r = mmio(n, hw, size);
	r.flags = LOGIC_PIO_INDIRECT;
	r.ops = &host_ops;
	return r;
}

TEST(logic_pio, malformed_ranges_are_einval)
{
	EXPECT_EQ(logic_pio_register_range(nullptr), -EINVAL);
	struct {
		const char *what;
		logic_pio_range r;
	} cases[] = {
		{"no fwnode", [] { auto r = mmio(0, 0x1000, 0x10); r.fwnode = nullptr; return r; }()},
		{"no size", mmio(0, 0x1000, 0)},
		{"indirect without ops", [] { auto r = indirect(0, 0, 1); r.ops = nullptr; return r; }()},
		{"unknown kind", [] { auto r = mmio(0, 0x1000, 0x10); r.flags = 2; return r; }()},
		{"hardware range wraps", mmio(0, ~0ULL - 4, 0x10)},
	};
	for (auto &c : cases) {
		EXPECT_EQ(logic_pio_register_range(&c.r), -EINVAL) << c.what;
		EXPECT_EQ(find_io_range_by_fwnode(node(0)), nullptr) << c.what;
	}
}

TEST(logic_pio, oversized_mmio_range_is_cut_to_64k)
{
	logic_pio_range a = mmio(0, 0x80000000, 0x20000), b = mmio(1, 0x90000000, 0x10);
	host::clear_log();
	ASSERT_EQ(logic_pio_register_range(&a), 0);
	EXPECT_EQ(a.io_start, 0u);
	EXPECT_EQ(a.size, 0x10000u);
	EXPECT_NE(host::log().find(KERN_WARNING "LOGIC PIO: Requested IO range too big, new size set to 64K\n"),
		  std::string::npos);
	EXPECT_EQ(logic_pio_register_range(&b), -E2BIG);
	logic_pio_unregister_range(&a);

	// A huge size must not wrap the space check and slip in whole.
	logic_pio_range huge = mmio(2, 0, ~0ULL - 0x10);
	ASSERT_EQ(logic_pio_register_range(&huge), 0);
	EXPECT_EQ(huge.size, 0x10000u);
	logic_pio_unregister_range(&huge);
	EXPECT_EQ(find_io_range_by_fwnode(node(0)), nullptr);
}

TEST(logic_pio, mmio_windows_and_translation)
{
	logic_pio_range a = mmio(0, 0x10000000, 0x1000), b = mmio(1, 0x20000000, 0x2000);
	ASSERT_EQ(logic_pio_register_range(&a), 0);
	ASSERT_EQ(logic_pio_register_range(&b), 0);
	EXPECT_EQ(a.io_start, 0u);
	EXPECT_EQ(b.io_start, 0x1000u);

	logic_pio_range dup = mmio(0, 0x30000000, 0x10);
	EXPECT_EQ(logic_pio_register_range(&dup), -EEXIST);
	struct {
		u64 hw, size;
	} overlapping[] = {{0x10000800, 0x10}, {0x0ffffff0, 0x10}, {0x0ffffff0, 0x100000}, {0x20001fff, 1}};
	for (auto &o : overlapping) {
		logic_pio_range r = mmio(3, o.hw, o.size);
		EXPECT_EQ(logic_pio_register_range(&r), -EFAULT) << std::hex << o.hw;
	}

	EXPECT_EQ(find_io_range_by_fwnode(node(1)), &b);
	EXPECT_EQ(logic_pio_to_hwaddr(0x1005), 0x20000005u);
	EXPECT_EQ(logic_pio_to_hwaddr(0x0fff), 0x10000fffu);
	EXPECT_EQ(logic_pio_trans_cpuaddr(0x10000010), 0x10ul);
	EXPECT_EQ(logic_pio_trans_cpuaddr(0x20001fff), 0x2fffu);

	host::clear_log();
	EXPECT_EQ(logic_pio_to_hwaddr(0x5000), ~0ULL);
	EXPECT_NE(host::log().find(KERN_ERR "LOGIC PIO: PIO entry token 0x5000 invalid\n"), std::string::npos);
	host::clear_log();
	EXPECT_EQ(logic_pio_trans_cpuaddr(0x30000000), ~0UL);
	EXPECT_NE(host::log().find("LOGIC PIO: addr "), std::string::npos);
	EXPECT_NE(host::log().find(" not registered in io_range_list\n"), std::string::npos);
	// Not an indirect range.
	host::clear_log();
	EXPECT_EQ(logic_pio_trans_hwaddr(node(0), 0x10000000, 1), ~0UL);
	EXPECT_NE(host::log().find(KERN_ERR "LOGIC PIO: IO range not found or invalid\n"), std::string::npos);

	logic_pio_unregister_range(&b);
	EXPECT_EQ(logic_pio_to_hwaddr(0x1005), ~0ULL);
	logic_pio_unregister_range(&a);
}

TEST(logic_pio, indirect_ranges_sit_at_the_top)
{
	logic_pio_range i1 = indirect(4, 0x100, 1), i2 = indirect(5, 0x200, 2);
	ASSERT_EQ(logic_pio_register_range(&i1), 0);
	EXPECT_EQ(i1.io_start, 0xffffu);
	EXPECT_EQ(logic_pio_register_range(&i2), -E2BIG);

	EXPECT_EQ(logic_pio_trans_hwaddr(node(4), 0x100, 1), 0xfffful);
	host::clear_log();
	EXPECT_EQ(logic_pio_trans_hwaddr(node(4), 0x100, 2), ~0UL);
	EXPECT_NE(host::log().find("LOGIC PIO: resource size "), std::string::npos);
	EXPECT_NE(host::log().find(" cannot fit in IO range size "), std::string::npos);
	// An address outside the range is not translated into some port.
	EXPECT_EQ(logic_pio_trans_hwaddr(node(4), 0x101, 1), ~0UL);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(6), 0x100, 1), ~0UL);
	EXPECT_EQ(logic_pio_to_hwaddr(0xffff), 0x100u);
	logic_pio_unregister_range(&i1);
}

} // namespace
