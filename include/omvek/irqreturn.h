// Results of interrupt handlers. They are bits, so that the results of the
// handlers of a shared line can be or-ed together.
#pragma once

typedef int irqreturn_t;

enum : int {
	IRQ_UNHANDLED = 0,	// not my device
	IRQ_SERVED = 1,
	IRQ_WAKE_THREAD = 2,	// wake the handler's thread
};

// Anything above this is a bogus handler result.
#define IRQ_RETVAL_MAX 3
