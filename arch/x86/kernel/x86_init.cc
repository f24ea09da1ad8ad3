// The platform operation tables with their native defaults.
#include <omvek/errno.h>
#include <asm/io.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>

#define NMI_REASON_PORT 0x61

void x86_init_noop(void) {}
void iommu_shutdown_noop(void) {}
void default_nmi_init(void) {}
void get_rtc_noop(timespec64 *now) {}
int set_rtc_noop(const timespec64 *now) { return -EINVAL; }
void x86_op_int_noop(int cpu) {}
bool is_private_mmio_noop(u64 addr) { return false; }
bool enc_status_change_prepare_noop(unsigned long vaddr, int npages, bool enc) { return true; }
bool enc_status_change_finish_noop(unsigned long vaddr, int npages, bool enc) { return true; }
bool enc_tlb_flush_required_noop(bool enc) { return false; }
bool enc_cache_flush_required_noop(void) { return false; }

unsigned char default_get_nmi_reason(void)
{
	return inb(NMI_REASON_PORT);
}

bool is_ISA_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}

x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	// stand-in(arch/x86/kernel): the CMOS clock, mach_get_cmos_time and
	// mach_set_cmos_time; until it exists the wall clock reads nothing.
	.get_wallclock = get_rtc_noop,
	.set_wallclock = set_rtc_noop,
	.iommu_shutdown = iommu_shutdown_noop,
	.is_untracked_pat_range = is_ISA_range,
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.apic_post_init = nullptr,
	.legacy = {},
	// stand-in(arch/x86/realmode): reserve_real_mode and init_real_mode, the
	// trampoline secondary processors start in.
	.realmode_reserve = nullptr,
	.realmode_init = nullptr,
	.hyper = {
		.pin_vcpu = x86_op_int_noop,
		.sev_es_hcall_prepare = nullptr,
		.sev_es_hcall_finish = nullptr,
		.is_private_mmio = is_private_mmio_noop,
	},
	.guest = {
		.enc_status_change_prepare = enc_status_change_prepare_noop,
		.enc_status_change_finish = enc_status_change_finish_noop,
		.enc_tlb_flush_required = enc_tlb_flush_required_noop,
		.enc_cache_flush_required = enc_cache_flush_required_noop,
	},
};
