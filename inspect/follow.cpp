// Following a walkthrough: a snapshot at every stop. --follow watches a
// walkthrough from outside; between looks it reads only the process's
// counts of read and write calls, which change at every step and stop, and
// waits on a pidfd, which wakes it when the process ends. --run starts the
// walkthrough itself and stands between it and the terminal: it shows a
// snapshot after each announcement, before the prompt, and only then passes
// on one line of the learner's input, so no stop goes unseen.
#include "inspect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const int kLookMs = 100;	// between two reads of the counters
const int kScanMs = 1000;	// between two scans of /proc for a walkthrough to start
const std::string kPrompt = "     Press ENTER to continue ...";

void put(int fd, const std::string &s)
{
	for (size_t at = 0; at < s.size();) {
		ssize_t n = write(fd, s.data() + at, s.size() - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		at += n;
	}
}

// What a snapshot shows; a look that shows the same is not shown again.
std::string key(const Look &l)
{
	return std::to_string(stop_of(l)) + " " + std::to_string(l.fd) + " " + std::to_string(l.pos) +
	       " " + std::to_string(l.file.seen) + " " + std::to_string(l.file.size) + " " +
	       std::to_string(l.file.ino) + " " + std::to_string((int)l.name) + " " + l.link + " " +
	       l.buffer;
}

// "stops 3-4 passed before they could be seen", when the stop shown now
// is not the one after the last stop shown.
std::string unseen(int last, int now)
{
	if (last == 0 || now <= last + 1)
		return "";
	if (now == last + 2)
		return "stop " + std::to_string(last + 1) + " passed before it could be seen\n";
	return "stops " + std::to_string(last + 1) + "-" + std::to_string(now - 1) +
	       " passed before they could be seen\n";
}

} // namespace

int follow(pid_t pid, const Options &opt)
{
	if (pid == 0) {
		pid = find_walkthrough(getuid());
		if (pid == 0)
			put(1, "waiting for a walkthrough of yours to start\n");
		while (pid == 0) {
			poll(nullptr, 0, kScanMs);
			pid = find_walkthrough(getuid());
		}
	}
	std::string why;
	Proc *p = proc_open(pid, why);
	if (!p)
		die(why);

	Look shown;
	bool any = false;
	int last_stop = 0;
	std::string io, seen, held;
	while (proc_counters(p, io)) {
		// A state is looked at once the counters have held still for one
		// interval: the step and its announcement are done.
		if (io != seen && io == held) {
			Look l;
			if (!proc_look(p, l, why))
				break;
			seen = io;
			if (!any || key(l) != key(shown)) {
				int stop = stop_of(l);
				std::string s = any ? "\n" : "";
				s += unseen(last_stop, stop);
				s += render(l, any ? &shown : nullptr, opt);
				put(1, s);
				if (stop)
					last_stop = stop;
				shown = l;
				any = true;
			}
		}
		held = io;
		if (proc_ended(p, kLookMs))
			break;
	}
	proc_close(p);
	put(1, (any ? "\n" : "") + std::string("walkthrough ") + std::to_string(pid) +
		       " has ended\n");
	return 0;
}

namespace {

// The stepwalk beside this program, in the same directory: the two are
// installed together, and built together into one directory.
std::string program()
{
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return "stepwalk";
	std::string s(self, n);
	return s.substr(0, s.rfind('/') + 1) + "stepwalk";
}

// Whether the walkthrough sleeps with all the input given to it taken and
// no output of its own on the way: then it waits for more of a line, one
// that held a NUL byte. Asleep first: it was woken by the last input, so
// asleep it has read it.
bool wants_more(Proc *p, int in, int out)
{
	int queued = 0, written = 0;
	return p && proc_state(p) == 'S' && ioctl(in, FIONREAD, &queued) == 0 && queued == 0 &&
	       ioctl(out, FIONREAD, &written) == 0 && written == 0;
}

} // namespace

int run_walkthrough(const Options &opt)
{
	std::string prog = program();
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		die(std::string("pipe: ") + strerror(errno));
	pid_t child = fork();
	if (child < 0)
		die(std::string("fork: ") + strerror(errno));
	if (child == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		char *argv[] = { (char *)"stepwalk", nullptr };
		execv(prog.c_str(), argv);
		put(2, "stepwalk-inspect: cannot run " + escape(prog) + ": " + strerror(errno) + "\n");
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	signal(SIGPIPE, SIG_IGN);	// the walkthrough's input may close first

	Proc *p = nullptr;
	Look shown;
	bool any = false, eof = false, more = false;
	std::string pending, typed;	// the walkthrough's output, the learner's input
	int prompts = 0, passed = 0;	// stops shown, stops given their line
	for (;;) {
		// Once a stop's snapshot is out, the stop is given one line, or
		// what there is of it; at the end of input, ENTER.
		if (prompts > passed || more) {
			size_t nl = typed.find('\n');
			if (nl != std::string::npos || eof) {
				put(in[1], nl != std::string::npos ? typed.substr(0, nl + 1) : typed + "\n");
				typed.erase(0, nl != std::string::npos ? nl + 1 : typed.size());
				passed = prompts;
				more = false;
			} else if (!typed.empty()) {
				put(in[1], typed);	// the start of a long line
				typed.clear();
			}
		}
		bool owed = prompts > passed || more;
		struct pollfd pf[2] = { { out[0], POLLIN, 0 }, { 0, POLLIN, 0 } };
		int np = owed && !eof ? 2 : 1;
		// Between a line and the next stop, look now and then whether the
		// line did not end the stop.
		int wait = !owed && prompts > 0 ? 50 : -1;
		int ready = poll(pf, np, wait);
		if (ready < 0 && errno != EINTR)
			break;
		if (ready == 0) {
			more = wants_more(p, in[1], out[0]);
			continue;
		}
		if (np == 2 && pf[1].revents) {
			char buf[4096];
			ssize_t n = read(0, buf, sizeof buf);
			if (n <= 0)
				eof = true;
			else
				typed.append(buf, n);
		}
		if (!pf[0].revents)
			continue;
		char buf[4096];
		ssize_t n = read(out[0], buf, sizeof buf);
		if (n <= 0)
			break;
		pending.append(buf, n);
		if (pending.size() >= kPrompt.size() &&
		    pending.compare(pending.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0) {
			// At a stop: the announcement, the snapshot, the prompt.
			size_t cut = pending.size() - kPrompt.size();
			std::string why;
			if (!p)
				p = proc_open(child, why);
			Look l;
			put(1, pending.substr(0, cut));
			if (p && proc_look(p, l, why)) {
				put(1, render(l, any ? &shown : nullptr, opt));
				shown = l;
				any = true;
			} else {
				put(1, "(no snapshot: " + why + ")\n");
			}
			put(1, kPrompt);
			pending.clear();
			prompts++;
		} else if (pending.find('\n') != std::string::npos) {
			size_t nl = pending.rfind('\n') + 1;
			put(1, pending.substr(0, nl));
			pending.erase(0, nl);
		}
	}
	put(1, pending);
	close(in[1]);
	close(out[0]);
	proc_close(p);
	int st = 0;
	while (waitpid(child, &st, 0) < 0 && errno == EINTR)
		;
	if (WIFSIGNALED(st)) {
		put(1, "\nwalkthrough ended by signal " + std::to_string(WTERMSIG(st)) + "\n");
		return 128 + WTERMSIG(st);
	}
	put(1, "\nwalkthrough ended with exit status " + std::to_string(WEXITSTATUS(st)) + "\n");
	return WEXITSTATUS(st);
}
