// The security hooks of program execution. There is no separate security
// module: each hook applies the capability rules or does nothing.
#include <omvek/binfmts.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/sched.h>
#include <omvek/security.h>
#include <omvek/user_namespace.h>

int security_bprm_creds_for_exec(bprm *b)
{
	(void)b;
	return 0;
}

int security_bprm_creds_from_file(bprm *b, const file *f)
{
	return cap_bprm_creds_from_file(b, f);
}

void security_bprm_committing_creds(const bprm *b)
{
	(void)b;
}

void security_bprm_committed_creds(const bprm *b)
{
	(void)b;
}
