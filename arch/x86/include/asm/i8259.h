// The legacy 8259 interrupt controller pair: the master at ports 0x20/0x21,
// the slave at 0xa0/0xa1 on the master's input 2. Other code reaches it only
// through the legacy_pic operations.
//
// Locks: pic_lock (interrupts off) around every port sequence and every
// change of pic_mask_cache.
#pragma once

#include <omvek/atomic.h>
#include <omvek/types.h>

struct irq_chip;
struct irq_data;

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1
#define PIC_CASCADE_IR 2
// Legacy interrupt n arrives on vector 0x30 + n.
#define PIC_MASTER_VECTOR_BASE 0x30
#define PIC_SLAVE_VECTOR_BASE 0x38

// The operations record of the legacy controller in use.
struct legacy_pic_ops {
	int nr_legacy_irqs;
	const irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

extern legacy_pic_ops *legacy_pic;
extern legacy_pic_ops pic_8259_ops;
extern legacy_pic_ops no_pic_ops;
extern irq_chip i8259A_chip;

// Image of both mask registers (low byte master); a set bit is masked.
extern u16 pic_mask_cache;

// The number of interrupt lines the legacy controllers serve: 16, or 0
// when the machine has none.
static inline int nr_legacy_irqs(void) { return legacy_pic->nr_legacy_irqs; }

void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
void init_8259A(int auto_eoi);
int probe_8259A(void);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);
void disable_8259A_irq(irq_data *data);
void enable_8259A_irq(irq_data *data);
void mask_and_ack_8259A(irq_data *data);

// Start-up: programs the controller in use and gives the legacy lines its
// chip with the level flow.
void init_ISA_irqs(void);

// Sleep hooks: save the edge/level registers, reprogram and restore them,
// mask everything.
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);

// Operations of the null controller.
void legacy_pic_noop(void);
void legacy_pic_uint_noop(unsigned int irq);
void legacy_pic_int_noop(int auto_eoi);
int legacy_pic_probe(void);
int legacy_pic_irq_pending_noop(unsigned int irq);
