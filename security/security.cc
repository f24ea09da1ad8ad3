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
	(void)f;
	const cred *old = current_cred();
	cred *next = b->new_cred;
	// stand-in(security): the file's capabilities from its
	// "security.capability" attribute (cap_bprm_creds_from_file); until
	// they are read every file counts as carrying none.
	cap_exec_input in = {};
	in.fcaps_result = -ENODATA;
	in.root = make_kuid(next->user_namespace, 0);
	in.unsafe = (unsigned int)b->unsafe_mask;
	in.tracer_may_ptrace = true;
	in.caller_may_setuid = ns_capable(next->user_namespace, CAP_SETUID);
	cap_exec_result out = {};
	int ret = cap_creds_from_file(next, old, &in, &out, current->comm);
	if (ret)
		return ret;
	if (out.clear_personality)
		b->personality_clear |= PER_CLEAR_ON_SETID;
	if (out.secureexec)
		b->flags |= BPRM_SECURE_MODE;
	return 0;
}

void security_bprm_committing_creds(const bprm *b)
{
	(void)b;
}

void security_bprm_committed_creds(const bprm *b)
{
	(void)b;
}
