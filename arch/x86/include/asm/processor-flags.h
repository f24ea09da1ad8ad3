// Control-register and flag bits used by the entry head and start-up code.
#pragma once

#define X86_EFLAGS_NT 0x00004000
#define X86_EFLAGS_RF 0x00010000
#define X86_EFLAGS_VM 0x00020000
#define X86_EFLAGS_ID 0x00200000
#define X86_CR0_PE 0x00000001
#define X86_CR0_MP 0x00000002
#define X86_CR0_ET 0x00000010
#define X86_CR0_NE 0x00000020
#define X86_CR0_WP 0x00010000
#define X86_CR0_AM 0x00040000
#define X86_CR0_PG 0x80000000
#define X86_CR4_PAE 0x00000020
#define MSR_EFER 0xC0000080
#define EFER_NX_BIT 11

// Processor features the kernel cannot run without (CPUID leaf 1, EDX).
#define REQUIRED_EDX_MASK ((1 << 0) | (1 << 6) | (1 << 8) | (1 << 15))
