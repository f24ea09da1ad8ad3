// The per-processor identification record, the vendor descriptors and the
// processor's control registers as the identification code keeps them.
#pragma once

#include <omvek/compiler.h>
#include <omvek/percpu.h>
#include <asm/cpufeatures.h>
#include <asm/desc.h>
#include <asm/fpu/types.h>
#include <asm/vdso/processor.h>

#define X86_VENDOR_INTEL 0
#define X86_VENDOR_CYRIX 1
#define X86_VENDOR_AMD 2
#define X86_VENDOR_UMC 3
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_TRANSMETA 7
#define X86_VENDOR_NSC 8
#define X86_VENDOR_HYGON 9
#define X86_VENDOR_ZHAOXIN 10
#define X86_VENDOR_VORTEX 11
#define X86_VENDOR_NUM 12
#define X86_VENDOR_UNKNOWN 0xff

struct perf_event;
struct io_bitmap;

// A task's architecture state: the saved kernel stack pointer of a switched-out
// task first; the FPU area last, as it is sized at start-up.
struct thread_struct {
	// Switch and segment state.
	unsigned long sp0;	    // kernel stack top: the register frame ends here
	unsigned long sp;	    // saved stack pointer, at the switch frame
	unsigned long sysenter_cs;
	unsigned long gs; // saved GS selector
	desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
	perf_event *ptrace_bps[4];
	unsigned long virtual_dr6; // reserved bits inverted: 0 means nothing happened
	unsigned long ptrace_dr7;
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	struct io_bitmap *io_bitmap;
	unsigned long iopl_emul;
	unsigned int iopl_warn : 1;
	u32 pkru;
	// stand-in(kernel/entry): the task's system-call work word
	// (SYSCALL_WORK_*), kept here until the system-call entry owns it.
	unsigned long syscall_work;

	// FPU state, last.
	fpu_context fpu;
};

// The initial task's architecture state, on the boot stack (init_stack,
// asm/stacktrace.h): its top 8 bytes stay free, the register frame ends there.
#define TOP_OF_KERNEL_STACK_PADDING 8
#define INIT_THREAD                                                                      \
	{                                                                                \
		.sp0 = (unsigned long)init_stack + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING, \
		.sysenter_cs = __KERNEL_CS,                                              \
	}

// The hardware task-state segment (104 bytes). The entry code takes its
// stack from the ring-1 slots: sp1 holds the running task's stack top and
// ss1 caches the SYSENTER code selector last written to the MSR.
struct x86_hw_tss {
	u16 back_link, __blh;
	u32 sp0;
	u16 ss0, __ss0h;
	u32 sp1;
	u16 ss1, __ss1h;
	u32 sp2;
	u16 ss2, __ss2h;
	u32 __cr3;
	u32 ip;
	u32 flags;
	u32 ax, cx, dx, bx;
	u32 sp, bp, si, di;
	u16 es, __esh;
	u16 cs, __csh;
	u16 ss, __ssh;
	u16 ds, __dsh;
	u16 fs, __fsh;
	u16 gs, __gsh;
	u16 ldt, __ldth;
	u16 trace;
	u16 io_bitmap_base;
} __packed;
static_assert(sizeof(x86_hw_tss) == 104 && offsetof(x86_hw_tss, sp1) == 12 &&
	      offsetof(x86_hw_tss, ss1) == 16 && offsetof(x86_hw_tss, io_bitmap_base) == 102);

#define IO_BITMAP_BITS 65536
#define IO_BITMAP_BYTES (IO_BITMAP_BITS / 8)
#define IO_BITMAP_LONGS (IO_BITMAP_BYTES / sizeof(long))

// The I/O permission maps behind the hardware part: the copy of the running
// task's bitmap and an all-permitting one. Each has a trailing all-ones
// long, as the processor reads one byte past the last port.
struct x86_io_bitmap {
	u64 prev_sequence; // sequence of the bitmap copied last
	unsigned int prev_max; // bytes of the map that copy used
	unsigned long bitmap[IO_BITMAP_LONGS + 1];
	unsigned long mapall[IO_BITMAP_LONGS + 1];
} __packed;

struct tss_struct {
	x86_hw_tss x86_tss;
	x86_io_bitmap io_bitmap;
} __packed;

// I/O map bases: the task's map, the all-permitting map, and beyond the
// limit, which makes every port access from user mode fault.
#define IO_BITMAP_OFFSET_VALID_MAP 0x74
#define IO_BITMAP_OFFSET_VALID_ALL 0x2078
#define IO_BITMAP_OFFSET_INVALID 0x407c
static_assert(offsetof(tss_struct, io_bitmap.bitmap) == IO_BITMAP_OFFSET_VALID_MAP);
static_assert(offsetof(tss_struct, io_bitmap.mapall) == IO_BITMAP_OFFSET_VALID_ALL);
static_assert(sizeof(tss_struct) == IO_BITMAP_OFFSET_INVALID);

// Each processor's task-state segment; the context switch keeps its ring-1
// slots up to date.
DECLARE_PER_CPU(tss_struct, cpu_tss_rw);

// One record per processor: boot_cpu_data for the boot processor and the
// common features of all, and a per-processor copy.
struct x86_cpu_record {
	// model, family, vendor and a reserved byte read as one little-endian
	// word form the vfm_key that model tables compare.
	u8 model;
	u8 family;
	u8 vendor;
	u8 reserved;
	u8 stepping;
	u32 vmx_caps[5];
	u8 virt_bits;
	u8 phys_bits;
	u8 core_id_bits;
	u8 compute_unit_id; // 0xff: none
	u32 ext_cpuid_level; // 0: unknown
	int cpuid_level; // -1: no CPUID
	// Words 0-21: capabilities; 22-23: bugs. Changed with locked bit
	// operations.
	u32 caps[NCAPINTS + NBUGINTS];
	char vendor_id[16];
	char model_name[64];
	u32 cache_size_kb;
	int cache_alignment;
	int cache_max_rmid;
	int cache_occ_scale;
	int cache_mbm_width_offset;
	int power_flags;
	u32 lpj;
	u64 ppin;
	u16 max_cores;
	u16 apic_id;
	u16 initial_apic_id;
	u16 clflush_size;
	u16 booted_cores;
	u16 phys_pkg_id;
	u16 logical_pkg_id;
	u16 core_id;
	u16 die_id;
	u16 logical_die_id;
	u16 cpu_index;
	bool smt_active;
	u32 microcode_rev;
	u8 cache_bits;
	u8 initialized : 1;
};

static_assert(offsetof(x86_cpu_record, model) == 0 && offsetof(x86_cpu_record, family) == 1 &&
	      offsetof(x86_cpu_record, vendor) == 2 && offsetof(x86_cpu_record, stepping) == 4);
static_assert(offsetof(x86_cpu_record, caps) % 4 == 0);

// The model key of a record: model | family << 8 | vendor << 16.
static inline u32 x86_vfm_key(const x86_cpu_record *c)
{
	return c->model | (u32)c->family << 8 | (u32)c->vendor << 16;
}
#define X86_VFM(vendor, family, model) ((u32)(model) | (u32)(family) << 8 | (u32)(vendor) << 16)

// The legacy model names of one family, indexed by model.
struct legacy_model_names {
	int family;
	const char *model_names[16];
};

// One constant record per vendor; every hook may be absent.
struct cpu_vendor_ops {
	const char *vendor_name;
	const char *ident[2];
	void (*early_init)(x86_cpu_record *c);
	void (*bsp_init)(x86_cpu_record *c);
	void (*init)(x86_cpu_record *c);
	void (*identify)(x86_cpu_record *c);
	void (*detect_tlb)(x86_cpu_record *c);
	int vendor;
	u32 (*legacy_cache_size)(x86_cpu_record *c, u32 size_kb);
	legacy_model_names legacy_models[5]; // ended by family 0
};

// A model-table row: 0xffff vendor, 0 family/model/steppings/feature = any.
struct x86_cpu_match {
	u16 vendor;
	u16 family;
	u16 model;
	u16 steppings;
	u16 feature;
	u16 flags; // X86_MATCH_VALID; a row without it ends the table
	unsigned long driver_data;
};
#define X86_MATCH_VALID 1
#define X86_VENDOR_ANY 0xffff

// A microcode-minimum row; a row with family and model both 0 ends the table.
struct x86_min_ucode_desc {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	u32 min_rev;
};

extern x86_cpu_record boot_cpu_data;
extern u32 forced_set_caps[NCAPINTS + NBUGINTS];
extern u32 forced_cleared_caps[NCAPINTS + NBUGINTS];
extern const cpu_vendor_ops *current_vendor_ops;
extern int cachesize_override;

// Last-level TLB sizes found by the vendors' TLB hooks; only ever raised.
extern u16 last_itlb_4k, last_itlb_2m, last_itlb_4m;
extern u16 last_dtlb_4k, last_dtlb_2m, last_dtlb_4m, last_dtlb_1g;

void early_cpu_init(void);
void identify_cpu(x86_cpu_record *c);
void identify_secondary_cpu(x86_cpu_record *c);
void arch_cpu_finalize_init(void);
void get_cpu_vendor(x86_cpu_record *c);
void cpu_detect(x86_cpu_record *c);
void get_cpu_cap(x86_cpu_record *c);
void get_cpu_address_sizes(x86_cpu_record *c);
void filter_cpuid_features(x86_cpu_record *c, bool warn);
void store_cpu_caps(x86_cpu_record *c);
void apply_forced_caps(x86_cpu_record *c);
void init_scattered_cpuid_features(x86_cpu_record *c);
void clear_cpu_cap(x86_cpu_record *c, unsigned int bit);
void setup_clear_cpu_cap(unsigned int bit);
void do_clear_cpu_cap(x86_cpu_record *c, unsigned int bit);
// Clears, with their dependants, the capabilities whose base capability
// the record lacks (warn: say which).
void clear_unmet_cpu_deps(x86_cpu_record *c, bool warn);
const x86_cpu_match *x86_match_cpu(const x86_cpu_match *table);
bool x86_cpu_has_min_microcode_rev(const x86_min_ucode_desc *table);
u64 x86_read_arch_cap_msr(void);
void x86_init_rdrand(x86_cpu_record *c);
void print_cpu_info(const x86_cpu_record *c);
void microcode_check(const x86_cpu_record *prev);
void check_null_seg_clears_base(x86_cpu_record *c);

unsigned long cr4_read_shadow(void);
void cr4_update_irqsoff(unsigned long set, unsigned long clear);
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);
void cr4_init(void);
void native_write_cr4(unsigned long val);
void native_write_cr0(unsigned long val);
void load_direct_gdt(int cpu);
void load_fixmap_gdt(int cpu);
void switch_gdt_and_percpu_base(int cpu);
void enable_sep_cpu(void);
void cpu_init_exception_handling(void);
void cpu_init(void);

// Each processor's own record; SMP preparation copies the boot record into
// processor 0's.
DECLARE_PER_CPU(x86_cpu_record, cpu_info);
#define cpu_data(cpu) per_cpu(cpu_info, cpu)

// The iterator of /proc/cpuinfo: one record per online processor.
struct seq_ops_table;
extern const seq_ops_table cpuinfo_op;

// CR4 bits the identification code sets, and the ones pinned once the boot
// processor's value is final.
#define X86_CR4_VME 0x00000001
#define X86_CR4_PVI 0x00000002
#define X86_CR4_TSD 0x00000004
#define X86_CR4_DE 0x00000008
#define X86_CR4_PSE 0x00000010
#define X86_CR4_PGE 0x00000080
#define X86_CR4_UMIP 0x00000800
#define X86_CR4_FSGSBASE 0x00010000
#define X86_CR4_PCIDE 0x00020000
#define X86_CR4_SMEP 0x00100000
#define X86_CR4_SMAP 0x00200000
#define X86_CR4_CET 0x00800000
#define X86_CR4_PINNED (X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_UMIP | X86_CR4_FSGSBASE | X86_CR4_CET)
static_assert(X86_CR4_PINNED == 0xb10800);

#define X86_EFLAGS_FIXED 0x00000002 // the always-one bit
#define X86_EFLAGS_TF 0x00000100
#define X86_EFLAGS_AC 0x00040000
#define X86_EFLAGS_IF 0x00000200

static __always_inline unsigned long native_read_cr0(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr0, %0" : "=r"(v));
	return v;
}

// The address of the last page fault.
static __always_inline unsigned long native_read_cr2(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr2, %0" : "=r"(v));
	return v;
}

static __always_inline void native_write_cr2(unsigned long v)
{
	__asm__ __volatile__("movl %0, %%cr2" : : "r"(v) : "memory");
}

// The page-directory base. A load drops every non-global translation.
static __always_inline unsigned long native_read_cr3(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr3, %0" : "=r"(v));
	return v;
}

static __always_inline void native_write_cr3(unsigned long v)
{
	__asm__ __volatile__("movl %0, %%cr3" : : "r"(v) : "memory");
}

// Drops this processor's translation of one page.
static __always_inline void native_invlpg(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" : : "r"(addr) : "memory");
}

static __always_inline unsigned long native_read_cr4(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%cr4, %0" : "=r"(v));
	return v;
}

struct task_struct;
// The first return address of a blocked task's stack outside the
// scheduler's functions, or 0.
unsigned long __get_wchan(task_struct *p);

// Stops this processor for good. An NMI may still arrive, and its return
// lands back in the loop.
[[noreturn]] static __always_inline void halt_forever(void)
{
	for (;;)
		__asm__ __volatile__("cli; hlt" ::: "memory");
}

static __always_inline unsigned long native_save_fl(void)
{
	unsigned long flags;
	__asm__ __volatile__("pushfl; popl %0" : "=rm"(flags) : : "memory");
	return flags;
}
