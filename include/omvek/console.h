// Console records: where kernel log text is printed.
//
// Still missing: the console lock, replay of the log ring to newly
// registered consoles and the hand-over from boot consoles; until the log
// ring exists, text goes straight to the registered consoles.
#pragma once

#include <omvek/compiler.h>

#define CON_PRINTBUFFER 0x1
#define CON_CONSDEV 0x2
#define CON_ENABLED 0x4
#define CON_BOOT 0x8
#define CON_ANYTIME 0x10

struct console {
	char name[16];
	void (*write)(console *con, const char *text, unsigned int count);
	short flags;
	short index;
	console *next;
};

extern "C" {
void register_console(console *con);
int unregister_console(console *con);
}

extern console *console_list;
