// Platform operations that paravirtual and special platforms replace, with
// the native defaults.
#pragma once

#include <omvek/types.h>

struct timespec64;

struct x86_legacy_features {
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
	void (*sev_es_hcall_prepare)(void *ghcb, void *regs);
	bool (*sev_es_hcall_finish)(void *ghcb, void *regs);
	bool (*is_private_mmio)(u64 addr);
};

struct x86_guest {
	bool (*enc_status_change_prepare)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_status_change_finish)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_tlb_flush_required)(bool enc);
	bool (*enc_cache_flush_required)(void);
};

// The run-time platform table, slots in their fixed order.
struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
	void (*get_wallclock)(timespec64 *ts);
	int (*set_wallclock)(const timespec64 *ts);
	void (*iommu_shutdown)(void);
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)(void);
	unsigned char (*get_nmi_reason)(void);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	void (*apic_post_init)(void);
	x86_legacy_features legacy;
	void (*realmode_reserve)(void);
	void (*realmode_init)(void);
	x86_hyper_runtime hyper;
	x86_guest guest;
};

extern x86_platform_ops x86_platform;

void x86_init_noop(void);
void iommu_shutdown_noop(void);
void default_nmi_init(void);
void get_rtc_noop(timespec64 *now);
int set_rtc_noop(const timespec64 *now);
void x86_op_int_noop(int cpu);
bool is_private_mmio_noop(u64 addr);
bool enc_status_change_prepare_noop(unsigned long vaddr, int npages, bool enc);
bool enc_status_change_finish_noop(unsigned long vaddr, int npages, bool enc);
bool enc_tlb_flush_required_noop(bool enc);
bool enc_cache_flush_required_noop(void);
// The reason byte of an NMI: system control port B.
unsigned char default_get_nmi_reason(void);
// The legacy ISA hole 0xa0000-0xfffff, which the page-attribute table
// leaves untracked.
bool is_ISA_range(u64 start, u64 end);
