// Cost of one received byte from the UART's interrupt to the terminal's
// flip buffer and the push towards the line discipline, in time stamp
// counter ticks: instructions when QEMU runs with -icount shift=0. The
// console's port talks to itself through its loopback. A benchmark, not a
// test.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/irqflags.h>
#include <omvek/serial_8250.h>
#include <asm/msr.h>

namespace {

void tc_rx_byte(ktest *t)
{
	u8250_port *up = serial8250_get_port(0);
	if (!up->port.type || !up->port.state || !(up->ier & UART_IER_RDI))
		KTEST_SKIP(t, "ttyS0 is not started");
	constexpr unsigned int rounds = 64;
	u64 best = ~0ull, total = 0;
	unsigned int served = 0;
	unsigned long flags;
	// Nothing may be printed while the port talks to itself.
	local_irq_save(flags);
	u8 mcr = (u8)serial_in(up, UART_MCR);
	serial_out(up, UART_MCR, mcr | UART_MCR_LOOP);
	for (unsigned int i = 0; i < rounds; i++) {
		serial_out(up, UART_TX, 'x');
		for (unsigned int n = 0; n < 100000 && !(serial_in(up, UART_LSR) & UART_LSR_DR); n++)
			;
		u64 start = rdtsc();
		// With the FIFO the UART raises its receive interrupt at the
		// trigger level or after a pause; the service routine is run as
		// if it had.
		unsigned int iir = serial_in(up, UART_IIR) & ~UART_IIR_NO_INT;
		int handled = serial8250_handle_irq(&up->port, iir);
		u64 ticks = rdtsc() - start;
		served += handled;
		total += ticks;
		if (ticks < best)
			best = ticks;
	}
	serial_out(up, UART_MCR, mcr);
	local_irq_restore(flags);
	KEXPECT_EQ(t, served, rounds);
	ktest_bench_report(t, "one received byte, interrupt identification and service to flip-buffer push: %llu ticks best, %llu average (%u bytes)",
			   best, total / rounds, rounds);
}

} // namespace

KTEST_SUITE(u8250_bench, KTEST_BENCH(tc_rx_byte));
