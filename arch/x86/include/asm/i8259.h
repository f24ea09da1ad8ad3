// The legacy 8259 interrupt controller pair.
#pragma once

// The number of interrupt lines the legacy controllers serve: 16, or 0
// when the machine has none.
int nr_legacy_irqs(void);
