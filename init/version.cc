// The kernel's identity, as "version" in /proc and the first log line show it.
#include <omvek/compiler.h>
#include <omvek/init.h>
#include <generated/compile.h>

const char omvek_release[] = UTS_RELEASE;
const char omvek_build_version[] = UTS_VERSION;
const char omvek_banner[] = "Omvek version " UTS_RELEASE " (" OMVEK_COMPILE_BY "@" OMVEK_COMPILE_HOST
				       ") (" OMVEK_COMPILER ") " UTS_VERSION "\n";
