// Option parsing of the setup program's serial console.
#pragma once

// Port chosen by an "earlyprintk=" value (0: none), with its rate in *baud.
int parse_earlyprintk(const char *arg, int *baud);
// Port chosen by a "console=" value of the uart forms (0: none), with its
// rate in *baud (read back from the UART when the value has none).
int parse_console_uart(const char *arg, int *baud);
// Programs the UART at port for 8n1 at baud and sends console output to it.
void early_serial_init(int port, int baud);
