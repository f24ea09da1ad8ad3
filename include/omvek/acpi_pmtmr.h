// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz.
#pragma once

#include <omvek/types.h>

#define ACPI_PM_MASK 0xffffffu

// The timer's I/O port from the ACPI tables; 0 when there is none.
extern u32 pmtmr_ioport;
// A reading confirmed by its neighbours (the early chipsets latch the
// counter badly); 0 when there is no timer.
u32 acpi_pm_read_verified(void);
