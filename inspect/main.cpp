/* stepwalk-inspect: shows what a running stepwalk has done so far. At a
   stop it names the stop, says what changed and, where learners ask, why,
   and shows the practice descriptor's offset and flags, the file it has
   open with its length, mode and first bytes, the program's buffer, and a
   picture of the offset against the length: one screen of 80x24.

   Usage: stepwalk-inspect [--commands] [PID]            one snapshot
          stepwalk-inspect [--commands] --follow [PID]   one at every stop
          stepwalk-inspect [--commands] --run            start one and show
                                                          every stop here

   Without a PID it takes the caller's newest walkthrough. It reads /proc
   and the file through the walkthrough's own descriptor, and changes
   nothing; it runs no other program but, with --run, the walkthrough.
*/
#include "inspect.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char kUsage[] =
	"usage: stepwalk-inspect [--commands] [--follow] [PID]\n"
	"       stepwalk-inspect [--commands] --run\n";

void die(const std::string &what)
{
	std::string s = "stepwalk-inspect: " + what + "\n";
	fwrite(s.data(), 1, s.size(), stderr);
	exit(1);
}

[[noreturn]] static void usage(int status)
{
	fputs(kUsage, status ? stderr : stdout);
	exit(status);
}

int main(int argc, char **argv)
{
	Options opt;
	// Box-drawing characters where the terminal's character set has them.
	setlocale(LC_CTYPE, "");
	opt.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
	bool follow_it = false, run = false, have_pid = false;
	pid_t pid = 0;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (strcmp(a, "--follow") == 0) {
			follow_it = true;
		} else if (strcmp(a, "--run") == 0) {
			run = true;
		} else if (strcmp(a, "--commands") == 0) {
			opt.commands = true;
		} else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
			usage(0);
		} else if (!have_pid && a[0] >= '1' && a[0] <= '9' && strlen(a) <= 9 &&
			   strspn(a, "0123456789") == strlen(a)) {
			pid = atoi(a);
			have_pid = true;
		} else {
			usage(2);	// an empty PID too: it is no "any"
		}
	}
	if (run && (follow_it || have_pid))
		usage(2);
	if (run)
		return run_walkthrough(opt);
	if (follow_it)
		return follow(pid, opt);

	if (!have_pid && (pid = find_walkthrough(getuid())) == 0)
		die("no stepwalk of yours is running");
	std::string why;
	Proc *p = proc_open(pid, why);
	if (!p)
		die(why);
	Look look;
	if (!proc_look(p, look, why))
		die(why);
	proc_close(p);
	std::string s = render(look, nullptr, opt);
	fwrite(s.data(), 1, s.size(), stdout);
	return 0;
}
