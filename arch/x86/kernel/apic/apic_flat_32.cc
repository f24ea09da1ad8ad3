// The "default" APIC driver: memory-mapped registers, flat logical
// destinations (one bit per processor).
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <omvek/percpu.h>

static u32 default_calc_dest_apicid(unsigned int cpu)
{
	return 1u << cpu;
}

static int default_probe(void)
{
	return 1;
}

static u32 default_get_apic_id(u32 x)
{
	u32 ver = apic_read(APIC_LVR) & 0xff;
	if (ver >= 0x14 || boot_cpu_has(cap_extd_apicid))
		return (x >> 24) & 0xff;
	return (x >> 24) & 0x0f;
}

static bool default_apic_id_registered(void)
{
	return physid_isset(read_apic_id(), &present_apicid_map);
}

static bool default_check_apicid_used(const physid_mask *map, u32 apicid)
{
	return physid_isset(apicid, map);
}

// Flat model: each processor's logical id is its own bit.
static void default_init_apic_ldr(void)
{
	apic_write(APIC_DFR, APIC_DFR_FLAT);
	u32 val = apic_read(APIC_LDR) & ~0xff000000u;
	val |= (1u << smp_processor_id()) << 24;
	apic_write(APIC_LDR, val);
}

static void default_ioapic_phys_id_map(const physid_mask *phys_map, physid_mask *retmap)
{
	*retmap = *phys_map;
}

static u32 default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && mps_cpu < NR_CPUS && ((cpu_present_bits >> mps_cpu) & 1))
		return cpu_apicid_map[mps_cpu];
	return BAD_APICID;
}

static u32 default_phys_pkg_id(u32 cpuid_apic, int index_msb)
{
	return cpuid_apic >> index_msb;
}

const apic_driver_ops apic_default = {
	.eoi = native_apic_mem_eoi,
	.native_eoi = nullptr,
	.write = native_apic_mem_write,
	.read = native_apic_mem_read,
	.wait_icr_idle = apic_mem_wait_icr_idle,
	.safe_wait_icr_idle = apic_mem_wait_icr_idle_timeout,
	.send_IPI = default_send_IPI_single,
	.send_IPI_mask = default_send_IPI_mask_logical,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_logical,
	.send_IPI_allbutself = default_send_IPI_allbutself,
	.send_IPI_all = default_send_IPI_all,
	.send_IPI_self = default_send_IPI_self,
	.delivery_mode = APIC_DM_FIXED,
	.flags = APIC_DRV_DEST_LOGICAL,
	.calc_dest_apicid = default_calc_dest_apicid,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.max_apic_id = 0xfe,
	.probe = default_probe,
	.acpi_madt_oem_check = nullptr,
	.apic_id_registered = default_apic_id_registered,
	.check_apicid_used = default_check_apicid_used,
	.init_apic_ldr = default_init_apic_ldr,
	.ioapic_phys_id_map = default_ioapic_phys_id_map,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.phys_pkg_id = default_phys_pkg_id,
	.get_apic_id = default_get_apic_id,
	.set_apic_id = nullptr,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "default",
};
