// The "noop" APIC driver: for machines without a usable local APIC. Reads
// give 0 and IPIs go nowhere.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <omvek/bug.h>

// A read or write reaching this driver while the processor has an enabled
// APIC means set-up went wrong.
static void noop_access_warn(void)
{
	WARN_ON_ONCE(boot_cpu_has(cap_apic) && !apic_is_disabled);
}

void noop_apic_eoi(void)
{
}

u64 noop_apic_icr_read(void)
{
	return 0;
}

void noop_apic_icr_write(u32, u32)
{
}

u32 noop_apic_read(u32)
{
	noop_access_warn();
	return 0;
}

void noop_apic_write(u32, u32)
{
	noop_access_warn();
}

void noop_send_IPI(int, int)
{
}

void noop_send_IPI_mask(const cpumask *, int)
{
}

void noop_send_IPI_shorthand(int)
{
}

void noop_apic_wait_icr_idle(void)
{
}

int noop_wakeup_secondary_cpu(u32, unsigned long)
{
	return -1;
}

static u32 noop_zero_id(u32)
{
	return 0;
}

static u32 noop_phys_pkg_id(u32, int)
{
	return 0;
}

static u32 flat_calc_dest(unsigned int cpu)
{
	return 1u << cpu;
}

static bool noop_check_apicid_used(const physid_mask *map, u32 apicid)
{
	return physid_isset(apicid, map);
}

static void noop_ioapic_phys_id_map(const physid_mask *phys_map, physid_mask *retmap)
{
	*retmap = *phys_map;
}

static u32 noop_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && mps_cpu < NR_CPUS && ((cpu_present_bits >> mps_cpu) & 1))
		return cpu_apicid_map[mps_cpu];
	return BAD_APICID;
}

const apic_driver_ops apic_noop = {
	.eoi = noop_apic_eoi,
	.native_eoi = nullptr,
	.write = noop_apic_write,
	.read = noop_apic_read,
	.wait_icr_idle = noop_apic_wait_icr_idle,
	.safe_wait_icr_idle = nullptr,
	.send_IPI = noop_send_IPI,
	.send_IPI_mask = noop_send_IPI_mask,
	.send_IPI_mask_allbutself = noop_send_IPI_mask,
	.send_IPI_allbutself = noop_send_IPI_shorthand,
	.send_IPI_all = noop_send_IPI_shorthand,
	.send_IPI_self = noop_send_IPI_shorthand,
	.delivery_mode = APIC_DM_FIXED,
	.flags = APIC_DRV_DEST_LOGICAL,
	.calc_dest_apicid = flat_calc_dest,
	.icr_read = noop_apic_icr_read,
	.icr_write = noop_apic_icr_write,
	.max_apic_id = 0xfe,
	.probe = nullptr,
	.acpi_madt_oem_check = nullptr,
	.apic_id_registered = nullptr,
	.check_apicid_used = noop_check_apicid_used,
	.init_apic_ldr = nullptr,
	.ioapic_phys_id_map = noop_ioapic_phys_id_map,
	.cpu_present_to_apicid = noop_cpu_present_to_apicid,
	.phys_pkg_id = noop_phys_pkg_id,
	.get_apic_id = noop_zero_id,
	.set_apic_id = nullptr,
	.wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "noop",
};
