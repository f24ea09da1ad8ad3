// The architecture's side of stopping processors at crash time.
#pragma once

struct entry_register_frame;

// Runs the crash callback on this processor if the crash NMI has been sent;
// processors spinning in NMI or panic paths call it so a crash dump can
// stop them.
void run_crash_ipi_callback(entry_register_frame *regs);
