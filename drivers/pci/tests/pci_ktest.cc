// The PCI core against QEMU's "edu" device: a driver binds it by id, reads
// its identification register through BAR 0 and has its managed resources
// released at unbind; dynamic ids and the driver override decide binding;
// the configuration accessors refuse bad offsets and sizes.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/ioport.h>
#include <omvek/ktest.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/bitops.h>
#include <asm/io.h>
#include <asm/pci_x86.h>

// Fix-up records of three phases: the header and enable records name the
// edu device; the final one every host bridge by class.
constexpr int MAX_SEEN = 16;
int header_fixups, enable_fixups, final_fixups;
pci_dev *final_seen[MAX_SEEN];

static void count_header(pci_dev *dev)
{
	header_fixups++;
}
static void count_enable(pci_dev *dev)
{
	enable_fixups++;
}
static void note_final(pci_dev *dev)
{
	if (final_fixups < MAX_SEEN)
		final_seen[final_fixups] = dev;
	final_fixups++;
}
DECLARE_PCI_FIXUP(header, 0x1234, 0x11e8, count_header);
DECLARE_PCI_FIXUP(enable, 0x1234, 0x11e8, count_enable);
DECLARE_PCI_FIXUP_CLASS(final, 0xffff, 0xffff, 0x0600, 8, note_final);

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr u32 EDU_LIVENESS = 0x04;

struct edu_seen {
	int probes, removes;
	u32 ident, liveness;
	pci_dev *bound;
};
edu_seen seen;

int edu_probe(pci_dev *dev, const pci_id_entry *id)
{
	seen.probes++;
	int rc = pcim_enable_device(dev);
	if (rc)
		return rc;
	rc = pci_request_regions(dev, "edu_ktest");
	if (rc)
		return rc;
	void *regs = pci_ioremap_bar(dev, 0);
	if (!regs)
		return -ENOMEM;
	seen.ident = *(volatile u32 *)regs;
	// The card answers the inverse of what was written: proof the BAR
	// reaches the device and not stale memory.
	*(volatile u32 *)((char *)regs + EDU_LIVENESS) = 0x12345678;
	seen.liveness = *(volatile u32 *)((char *)regs + EDU_LIVENESS);
	iounmap(regs);
	pci_set_master(dev);
	seen.bound = dev;
	return 0;
}

void edu_remove(pci_dev *dev)
{
	seen.removes++;
	seen.bound = nullptr;
}

const pci_id_entry edu_ids[] = {
	{PCI_DEVICE(EDU_VENDOR, EDU_DEVICE)},
	{},
};
// Lists a device that does not exist, so edu is taken only through ids
// added at run time.
const pci_id_entry other_ids[] = {
	{PCI_DEVICE(EDU_VENDOR, 0x0001)},
	{},
};

// The edu function with a reference the holder drops.
struct edu_ref {
	pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	~edu_ref() { pci_dev_put(dev); }
};

u16 command_of(pci_dev *dev)
{
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	return cmd;
}

// Whether another owner could claim BAR 0 now.
bool bar0_free(pci_dev *dev)
{
	resource *r = request_mem_region(pci_resource_start(dev, 0), pci_resource_len(dev, 0), "probe");
	if (!r)
		return false;
	release_mem_region(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
	return true;
}

void tc_edu_bound_by_id_and_released_at_unbind(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	pci_dev *dev = edu.dev;
	KEXPECT_EQ(t, dev->hdr_type, 0);
	KEXPECT_EQ(t, dev->class_ >> 8, 0x00ff);
	KEXPECT_TRUE(t, pci_resource_flags(dev, 0) & RES_MEM);
	KEXPECT_EQ(t, pci_resource_len(dev, 0), 1 << 20);
	KEXPECT_NE(t, pci_find_capability(dev, PCI_CAP_ID_MSI), 0);
	KEXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0);

	seen = {};
	int enables = enable_fixups;
	pci_driver drv = {.name = "edu_ktest", .id_table = edu_ids, .probe = edu_probe, .remove = edu_remove};
	KASSERT_EQ(t, pci_register_driver(&drv), 0);
	KEXPECT_EQ(t, seen.probes, 1);
	KEXPECT_TRUE(t, seen.bound == dev && dev->driver == &drv);
	KEXPECT_EQ(t, seen.ident & 0xff, 0xed);
	KEXPECT_EQ(t, seen.liveness, ~0x12345678u);
	KEXPECT_EQ(t, atomic_read(&dev->enable_cnt), 1);
	KEXPECT_EQ(t, enable_fixups, enables + 1);
	KEXPECT_EQ(t, command_of(dev) & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER),
		   PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	KEXPECT_FALSE(t, bar0_free(dev));

	pci_unregister_driver(&drv);
	KEXPECT_EQ(t, seen.removes, 1);
	KEXPECT_TRUE(t, dev->driver == nullptr);
	// The managed enable, the regions and bus mastering went with the driver.
	KEXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
	KEXPECT_EQ(t, command_of(dev) & PCI_COMMAND_MASTER, 0);
	KEXPECT_TRUE(t, bar0_free(dev));
}

void tc_dynamic_ids_take_and_give_back(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	pci_dev *dev = edu.dev;
	seen = {};
	pci_driver drv = {.name = "edu_dynid", .id_table = other_ids, .probe = edu_probe, .remove = edu_remove};
	KASSERT_EQ(t, pci_register_driver(&drv), 0);
	KEXPECT_EQ(t, seen.probes, 0);

	KEXPECT_EQ(t, pci_add_dynid(&drv, EDU_VENDOR, EDU_DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0), 0);
	KEXPECT_EQ(t, seen.probes, 1);
	KEXPECT_TRUE(t, dev->driver == &drv);

	KEXPECT_EQ(t, pci_remove_dynid(&drv, EDU_VENDOR, EDU_DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0), 0);
	KEXPECT_EQ(t, pci_remove_dynid(&drv, EDU_VENDOR, EDU_DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0), -ENODEV);
	// Without the id the driver does not take the device again.
	device_release_driver(&dev->dev);
	KEXPECT_EQ(t, seen.removes, 1);
	KEXPECT_EQ(t, device_attach(&dev->dev), 0);
	KEXPECT_TRUE(t, dev->driver == nullptr);
	KEXPECT_EQ(t, seen.probes, 1);

	// An id of another class matches nothing; one of the edu's class does.
	KEXPECT_EQ(t, pci_add_dynid(&drv, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x020000, 0xffff00, 0), 0);
	KEXPECT_TRUE(t, dev->driver == nullptr);
	KEXPECT_EQ(t, pci_add_dynid(&drv, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x00ff00, 0xffff00, 0), 0);
	KEXPECT_TRUE(t, dev->driver == &drv);
	pci_unregister_driver(&drv);
	KEXPECT_TRUE(t, dev->driver == nullptr);
	KEXPECT_TRUE(t, bar0_free(dev));
}

void tc_driver_override_decides(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	pci_dev *dev = edu.dev;
	seen = {};
	// An override naming another driver keeps a matching id out.
	dev->driver_override = kstrdup("someone_else", GFP_KERNEL);
	KASSERT_TRUE(t, dev->driver_override != nullptr);
	pci_driver by_id = {.name = "edu_by_id", .id_table = edu_ids, .probe = edu_probe, .remove = edu_remove};
	KASSERT_EQ(t, pci_register_driver(&by_id), 0);
	KEXPECT_TRUE(t, dev->driver == nullptr);

	// An override naming a driver without any id binds it.
	pci_driver named = {.name = "edu_named", .id_table = nullptr, .probe = edu_probe, .remove = edu_remove};
	KASSERT_EQ(t, pci_register_driver(&named), 0);
	KEXPECT_TRUE(t, dev->driver == nullptr);
	kfree(dev->driver_override);
	dev->driver_override = kstrdup("edu_named", GFP_KERNEL);
	KEXPECT_EQ(t, device_attach(&dev->dev), 1);
	KEXPECT_TRUE(t, dev->driver == &named);
	pci_unregister_driver(&named);

	// Without an override the id decides again.
	kfree(dev->driver_override);
	dev->driver_override = nullptr;
	KEXPECT_EQ(t, device_attach(&dev->dev), 1);
	KEXPECT_TRUE(t, dev->driver == &by_id);
	pci_unregister_driver(&by_id);
	KEXPECT_EQ(t, seen.probes, 2);
	KEXPECT_EQ(t, seen.removes, 2);
}

void tc_uevent_names_the_function(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	auto *env = (kobj_uevent_env *)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
	KASSERT_TRUE(t, env != nullptr);
	KEXPECT_EQ(t, pci_bus_type.uevent(&edu.dev->dev, env), 0);
	char want[80];
	snprintf(want, sizeof(want), "MODALIAS=pci:v00001234d000011E8sv%08Xsd%08Xbc00scFFi00",
		 edu.dev->subsystem_vendor, edu.dev->subsystem_device);
	bool found = false;
	for (int i = 0; i < env->envp_idx; i++)
		found |= !strcmp(env->envp[i], want);
	KEXPECT_TRUE(t, found);
	KEXPECT_STREQ(t, env->envp[0], "PCI_CLASS=FF00");
	kfree(env);
}

// Every accessor's answer to a bad offset or size.
void tc_config_accessor_errors(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	pci_dev *dev = edu.dev;
	pci_bus *bus = dev->bus;
	unsigned int devfn = dev->devfn;
	enum kind { BUS_RW, BUS_RD, BUS_WW, BUS_WD, USER_RB, USER_RW, USER_RD, USER_WW, USER_WD, DEV_RW, CAP_RW, CAP_RD };
	static const struct {
		kind k;
		int where;
		int want;
		bool touched;	// whether the out value changes
		u32 value;	// what it must then hold
	} cases[] = {
		{BUS_RW, 0x01, PCIBIOS_BAD_REGISTER_NUMBER, false, 0},
		{BUS_RD, 0x02, PCIBIOS_BAD_REGISTER_NUMBER, false, 0},
		{BUS_RD, 0x03, PCIBIOS_BAD_REGISTER_NUMBER, false, 0},
		{BUS_WW, 0x03, PCIBIOS_BAD_REGISTER_NUMBER, false, 0},
		{BUS_WD, 0x06, PCIBIOS_BAD_REGISTER_NUMBER, false, 0},
		{BUS_RW, 0x00, 0, true, EDU_VENDOR},
		{USER_RW, 0x01, -EINVAL, false, 0},
		{USER_RD, 0x02, -EINVAL, false, 0},
		{USER_WW, 0x05, -EINVAL, false, 0},
		{USER_WD, 0x01, -EINVAL, false, 0},
		{USER_RB, 0x01, 0, true, EDU_VENDOR >> 8},
		{USER_RD, 0x00, 0, true, (u32)EDU_DEVICE << 16 | EDU_VENDOR},
		{DEV_RW, 0x02, 0, true, EDU_DEVICE},
		{CAP_RW, 0x03, PCIBIOS_BAD_REGISTER_NUMBER, true, 0},
		{CAP_RD, 0x06, PCIBIOS_BAD_REGISTER_NUMBER, true, 0},
		{CAP_RW, PCI_EXP_FLAGS, 0, true, 0},	// not PCI Express: reads 0
	};
	for (const auto &c : cases) {
		u32 v32 = 0x5a5a5a5a;
		u16 v16 = 0x5a5a;
		u8 v8 = 0x5a;
		int got = 0;
		u32 out = 0;
		u32 before = 0;
		switch (c.k) {
		case BUS_RW: got = pci_bus_read_config_word(bus, devfn, c.where, &v16); out = v16; before = 0x5a5a; break;
		case BUS_RD: got = pci_bus_read_config_dword(bus, devfn, c.where, &v32); out = v32; before = 0x5a5a5a5a; break;
		case BUS_WW: got = pci_bus_write_config_word(bus, devfn, c.where, 0); break;
		case BUS_WD: got = pci_bus_write_config_dword(bus, devfn, c.where, 0); break;
		case USER_RB: got = pci_user_read_config_byte(dev, c.where, &v8); out = v8; before = 0x5a; break;
		case USER_RW: got = pci_user_read_config_word(dev, c.where, &v16); out = v16; before = 0x5a5a; break;
		case USER_RD: got = pci_user_read_config_dword(dev, c.where, &v32); out = v32; before = 0x5a5a5a5a; break;
		case USER_WW: got = pci_user_write_config_word(dev, c.where, 0); break;
		case USER_WD: got = pci_user_write_config_dword(dev, c.where, 0); break;
		case DEV_RW: got = pci_read_config_word(dev, c.where, &v16); out = v16; before = 0x5a5a; break;
		case CAP_RW: got = pcie_capability_read_word(dev, c.where, &v16); out = v16; before = 0x5a5a; break;
		case CAP_RD: got = pcie_capability_read_dword(dev, c.where, &v32); out = v32; before = 0x5a5a5a5a; break;
		}
		if (!KEXPECT_EQ(t, got, c.want))
			ktest_fail(t, __FILE__, __LINE__, "case kind %d at %#x", c.k, c.where);
		if (!KEXPECT_EQ(t, out, c.touched ? c.value : before))
			ktest_fail(t, __FILE__, __LINE__, "case kind %d at %#x", c.k, c.where);
	}

	// The raw mechanisms: registers beyond 4095, buses and functions beyond
	// 255 and other domains; a refused read leaves all ones.
	static const struct {
		unsigned int domain, bus, devfn;
		int reg;
	} raw[] = {{0, 0, 0, 4096}, {0, 256, 0, 0}, {0, 0, 256, 0}, {1, 0, 0, 0}};
	for (const auto &r : raw) {
		u32 v = 0;
		KEXPECT_EQ(t, pci_direct_conf1.read(r.domain, r.bus, r.devfn, r.reg, 4, &v), -EINVAL);
		KEXPECT_EQ(t, v, 0xffffffffu);
		KEXPECT_EQ(t, pci_direct_conf1.write(r.domain, r.bus, r.devfn, r.reg, 4, 0), -EINVAL);
	}
	u32 v = 0;
	if (!pci_ext_cfg_avail()) {
		// Nothing reaches registers above 255 or other domains.
		KEXPECT_EQ(t, raw_pci_read(0, bus->number, devfn, 0x100, 4, &v), -EINVAL);
		KEXPECT_EQ(t, raw_pci_read(1, bus->number, devfn, 0, 4, &v), -EINVAL);
	}
	KEXPECT_EQ(t, raw_pci_read(0, bus->number, devfn, PCI_VENDOR_ID, 4, &v), 0);
	KEXPECT_EQ(t, v, (u32)EDU_DEVICE << 16 | EDU_VENDOR);

	// A function whose channel failed for good is not touched.
	ktest_restore<int> state(&dev->error_state, pci_channel_io_perm_failure);
	u16 w = 0;
	KEXPECT_EQ(t, pci_read_config_word(dev, PCI_VENDOR_ID, &w), PCIBIOS_DEVICE_NOT_FOUND);
	KEXPECT_EQ(t, w, 0xffff);
	KEXPECT_EQ(t, pci_write_config_word(dev, PCI_COMMAND, 0), PCIBIOS_DEVICE_NOT_FOUND);
}

// Each phase ran for the functions its records name, and only for them.
void tc_fixups_run_in_their_phase(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	int edus = 0, host_bridges = 0;
	for (pci_dev *dev = nullptr; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));) {
		if (dev->vendor == EDU_VENDOR && dev->device == EDU_DEVICE)
			edus++;
		if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST)
			host_bridges++;
	}
	KEXPECT_EQ(t, header_fixups, edus);
	KEXPECT_TRUE(t, host_bridges > 0);
	KEXPECT_EQ(t, final_fixups, host_bridges);
	for (int i = 0; i < final_fixups && i < MAX_SEEN; i++)
		KEXPECT_EQ(t, final_seen[i]->class_ >> 8, PCI_CLASS_BRIDGE_HOST);
}

void tc_result_codes_as_errors(ktest *t)
{
	static const struct {
		int code, err;
	} cases[] = {
		{0, 0}, {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY}, {0x84, -ERANGE}, {0x85, -ERANGE},
		{0x86, -ENODEV}, {0x87, -EFAULT}, {0x88, -EIO}, {0x89, -ENOSPC}, {0x8a, -ERANGE}, {0x01, -ERANGE},
		{-EBUSY, -EBUSY},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, pcibios_err_to_errno(c.code), c.err);
}

void tc_blocked_function_refuses_trylock(ktest *t)
{
	edu_ref edu;
	if (!edu.dev)
		KTEST_SKIP(t, "no edu device on this machine");
	pci_cfg_access_lock(edu.dev);
	KEXPECT_FALSE(t, pci_cfg_access_trylock(edu.dev));
	pci_cfg_access_unlock(edu.dev);
	KEXPECT_TRUE(t, pci_cfg_access_trylock(edu.dev));
	pci_cfg_access_unlock(edu.dev);
	// Unblocked again: a user read goes through.
	u16 v = 0;
	KEXPECT_EQ(t, pci_user_read_config_word(edu.dev, PCI_DEVICE_ID, &v), 0);
	KEXPECT_EQ(t, v, EDU_DEVICE);
}

// A removed function is gone from searches and its driver let go; a rescan
// of its bus finds it again, set up afresh, and a driver binds it anew.
// Runs last: the rescan adds the function a second time.
void tc_remove_and_rescan(ktest *t)
{
	pci_dev *old = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	if (!old)
		KTEST_SKIP(t, "no edu device on this machine");
	pci_bus *bus = old->bus;
	unsigned int devfn = old->devfn;
	seen = {};
	pci_driver drv = {.name = "edu_rescan", .id_table = edu_ids, .probe = edu_probe, .remove = edu_remove};
	KASSERT_EQ(t, pci_register_driver(&drv), 0);
	KEXPECT_EQ(t, seen.probes, 1);

	pci_stop_and_remove_bus_device_locked(old);
	KEXPECT_EQ(t, seen.removes, 1);
	KEXPECT_TRUE(t, bar0_free(old));
	KEXPECT_TRUE(t, pci_get_slot(bus, devfn) == nullptr);
	pci_dev *gone = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
	KEXPECT_TRUE(t, gone == nullptr);
	pci_dev_put(gone);
	pci_dev_put(old);

	pci_lock_rescan_remove();
	pci_rescan_bus(bus);
	pci_unlock_rescan_remove();
	pci_dev *back = pci_get_slot(bus, devfn);
	KASSERT_TRUE(t, back != nullptr);
	KEXPECT_EQ(t, back->vendor, EDU_VENDOR);
	KEXPECT_EQ(t, back->device, EDU_DEVICE);
	KEXPECT_TRUE(t, test_bit(PCI_DEV_ADDED, &back->priv_flags));
	KEXPECT_EQ(t, seen.probes, 2);
	KEXPECT_TRUE(t, back->driver == &drv);
	KEXPECT_EQ(t, seen.ident & 0xff, 0xed);
	pci_unregister_driver(&drv);
	KEXPECT_TRUE(t, bar0_free(back));
	pci_dev_put(back);
}

KTEST_SUITE(pci, KTEST_CASE(tc_edu_bound_by_id_and_released_at_unbind), KTEST_CASE(tc_dynamic_ids_take_and_give_back),
	    KTEST_CASE(tc_driver_override_decides), KTEST_CASE(tc_uevent_names_the_function),
	    KTEST_CASE(tc_config_accessor_errors), KTEST_CASE(tc_fixups_run_in_their_phase),
	    KTEST_CASE(tc_result_codes_as_errors),
	    KTEST_CASE(tc_blocked_function_refuses_trylock), KTEST_CASE(tc_remove_and_rescan));

} // namespace
