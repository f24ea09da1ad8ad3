// Hosted stand-in for interrupt affinity notification: interrupts 0-15
// exist; a test changes an interrupt's affinity and runs the work queue to
// deliver the notification.
#pragma once

struct cpumask;

namespace host {

// The interrupt's affinity is now mask; its notifier (if any) is queued.
void set_irq_affinity(unsigned int irq, const cpumask &mask);

} // namespace host
