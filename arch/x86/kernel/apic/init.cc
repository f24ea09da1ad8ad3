// Installing the APIC driver: the current driver and the static calls that
// lead to its operations.
#include <asm/apic.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/string.h>

// Until a driver is installed every access does nothing.
DEFINE_STATIC_CALL(apic_call_eoi, noop_apic_eoi);
DEFINE_STATIC_CALL(apic_call_native_eoi, noop_apic_eoi);
DEFINE_STATIC_CALL(apic_call_icr_read, noop_apic_icr_read);
DEFINE_STATIC_CALL(apic_call_icr_write, noop_apic_icr_write);
DEFINE_STATIC_CALL(apic_call_read, noop_apic_read);
DEFINE_STATIC_CALL(apic_call_write, noop_apic_write);
DEFINE_STATIC_CALL(apic_call_send_IPI, noop_send_IPI);
DEFINE_STATIC_CALL(apic_call_send_IPI_mask, noop_send_IPI_mask);
DEFINE_STATIC_CALL(apic_call_send_IPI_mask_allbutself, noop_send_IPI_mask);
DEFINE_STATIC_CALL(apic_call_send_IPI_allbutself, noop_send_IPI_shorthand);
DEFINE_STATIC_CALL(apic_call_send_IPI_all, noop_send_IPI_shorthand);
DEFINE_STATIC_CALL(apic_call_send_IPI_self, noop_send_IPI_shorthand);
DEFINE_STATIC_CALL(apic_call_wait_icr_idle, noop_apic_wait_icr_idle);
DEFINE_STATIC_CALL(apic_call_wakeup_secondary_cpu, noop_wakeup_secondary_cpu);
DEFINE_STATIC_CALL(apic_call_wakeup_secondary_cpu_64, noop_wakeup_secondary_cpu);

const apic_driver_ops *apic = &apic_noop;

// The installed driver's table with its empty slots filled.
static apic_driver_ops apic_effective;

#define update_call(name, slot) static_call_update(apic_call_##name, apic_effective.slot)

void apic_setup_apic_calls(void)
{
	update_call(eoi, eoi);
	update_call(native_eoi, native_eoi);
	update_call(write, write);
	update_call(read, read);
	update_call(send_IPI, send_IPI);
	update_call(send_IPI_mask, send_IPI_mask);
	update_call(send_IPI_mask_allbutself, send_IPI_mask_allbutself);
	update_call(send_IPI_allbutself, send_IPI_allbutself);
	update_call(send_IPI_all, send_IPI_all);
	update_call(send_IPI_self, send_IPI_self);
	update_call(wait_icr_idle, wait_icr_idle);
	update_call(wakeup_secondary_cpu, wakeup_secondary_cpu);
	update_call(wakeup_secondary_cpu_64, wakeup_secondary_cpu_64);
	update_call(icr_read, icr_read);
	update_call(icr_write, icr_write);
}

static void __apic_install(const apic_driver_ops *drv)
{
	apic_effective = *drv;
	if (!apic_effective.native_eoi)
		apic_effective.native_eoi = apic_effective.eoi;
	// stand-in(arch/x86/kernel/apic): per-slot overrides registered by
	// paravirtual guest code; none is registered before the guest
	// support exists.
	apic = drv;
	apic_setup_apic_calls();
}

void apic_install_driver(const apic_driver_ops *drv)
{
	if (apic == drv)
		return;
	__apic_install(drv);
	pr_info("APIC: Switched APIC routing to: %s\n", drv->name);
}

// "apic=" names a driver (or a verbosity, handled by the APIC core).
static const apic_driver_ops *apic_by_option;

static int __init apic_set_driver(char *arg)
{
	if (!arg)
		return 0;
	if (!strcmp(arg, apic_default.name))
		apic_by_option = &apic_default;
	else if (!strcmp(arg, apic_noop.name))
		apic_by_option = &apic_noop;
	return 0;
}
early_param("apic", apic_set_driver);

// The driver for this machine: the one "apic=" named, else the first whose
// probe accepts it.
const apic_driver_ops *apic_probe_driver(void)
{
	if (apic_by_option)
		return apic_by_option;
	if (apic_default.probe && apic_default.probe())
		return &apic_default;
	return &apic_noop;
}
