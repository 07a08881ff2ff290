#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

const char *const kAnnouncements[7] = {
	"started program",
	"opened f.txt",
	"written 1024 bytes",
	"went backwards 512 bytes",
	"read 256 bytes",
	"truncated file to 256 bytes",
	"closed files",
};

const std::string kPrompt = "     Press ENTER to continue ...";

// How long the program may take to reach a stop or its end. Generous,
// since it may run under strace, valgrind or a sanitizer.
static const int kDeadlineMs = 20000;

std::string expected_output(int stops)
{
	std::string s;
	for (int i = 0; i < stops; i++)
		s += std::string(kAnnouncements[i]) + "\n" + kPrompt;
	return s;
}

std::string practice_bytes(size_t len)
{
	std::string s(len, '\0');
	if (len > 0)
		s[0] = '1';
	return s;
}

int check_line(const std::string &call)
{
	std::ifstream src(STEPWALK_SOURCE);
	std::vector<std::string> lines;
	for (std::string line; std::getline(src, line);)
		lines.push_back(line);
	int at = 0, count = 0;
	for (size_t i = 0; i < lines.size(); i++)
		if (lines[i].find(call) != std::string::npos) {
			at = i + 1;
			count++;
		}
	EXPECT_EQ(count, 1) << "lines of " STEPWALK_SOURCE " holding: " << call;
	if (count != 1 || (size_t)at >= lines.size())
		return 0;
	EXPECT_NE(lines[at].find("fail_and_exit("), std::string::npos)
		<< "no check on the line after: " << lines[at - 1];
	return at + 1;
}

std::string report(const std::string &call, const std::string &name, int err)
{
	return "(stepwalk.cpp, " + std::to_string(check_line(call)) + "): " + name + ": " +
	       strerror(err) + "\n";
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return "<cannot open " + path + ">";
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << data;
}

bool have_tool(const char *tool)
{
	std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
	return system(cmd.c_str()) == 0;
}

std::string program_path()
{
	return STEPWALK_PROGRAM;
}

std::string inspect_path()
{
	return STEPWALK_INSPECT;
}

void become(uid_t uid)
{
	if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
	    setresuid(uid, uid, uid) != 0)
		child_fails("become uid", std::to_string(uid), 125);
}

// Whether a uid of no process is in use now, by looking at every process.
static bool uid_in_use(uid_t uid)
{
	DIR *d = opendir("/proc");
	if (!d)
		return false;
	bool used = false;
	while (struct dirent *e = readdir(d)) {
		struct stat st;
		std::string p = std::string("/proc/") + e->d_name;
		if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && stat(p.c_str(), &st) == 0 &&
		    st.st_uid == uid)
			used = true;
	}
	closedir(d);
	return used;
}

uid_t spare_uid()
{
	static uid_t uid = [] {
		std::random_device rd;
		std::uniform_int_distribution<uid_t> pick(200000, 1u << 30);
		uid_t u;
		do
			u = pick(rd);
		while (uid_in_use(u));
		return u;
	}();
	return uid;
}

std::string no_other_uid()
{
	if (geteuid() != 0)
		return "needs root, to run a process as another user";
	static std::string why = [] {
		int p[2];
		if (pipe(p) != 0)
			return std::string("pipe: ") + strerror(errno);
		pid_t c = fork();
		if (c == 0) {
			close(p[0]);
			uid_t u = spare_uid();
			int e = 0;
			if (setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0)
				e = errno;
			_exit(write(p[1], &e, sizeof e) == sizeof e ? 0 : 1);
		}
		close(p[1]);
		int e = -1;
		if (read(p[0], &e, sizeof e) != sizeof e)
			e = -1;
		close(p[0]);
		waitpid(c, nullptr, 0);
		if (e == 0)
			return std::string();
		return std::string("root here cannot become another user (") +
		       (e > 0 ? strerror(e) : "probe failed") +
		       "), as in a user namespace that maps root alone";
	}();
	return why;
}

std::string Walk::reachable(const std::string &prog)
{
	// Other users may pass through the run's directory, not list it.
	chmod(dir.c_str(), 0711);
	std::string bin = path("bin");
	mkdir(bin.c_str(), 0755);
	std::string copy = bin + "/" + prog.substr(prog.rfind('/') + 1);
	write_file(copy, read_file(prog));
	chmod(copy.c_str(), 0755);
	return copy;
}

std::string how(int status)
{
	if (status == -1)
		return "no end";
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "signal " + std::to_string(WTERMSIG(status));
	return "status " + std::to_string(status);
}

static long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

static void remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return;
	if (S_ISDIR(st.st_mode)) {
		if (DIR *d = opendir(path.c_str())) {
			while (struct dirent *e = readdir(d)) {
				std::string name = e->d_name;
				if (name != "." && name != "..")
					remove_tree(path + "/" + name);
			}
			closedir(d);
		}
		rmdir(path.c_str());
	} else {
		unlink(path.c_str());
	}
}

void Walk::SetUp()
{
	// A test writes to the program's input after it may have ended.
	signal(SIGPIPE, SIG_IGN);
	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/stepwalk-test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
	char real[PATH_MAX];
	ASSERT_NE(realpath(tmpl.c_str(), real), nullptr);
	dir = real;
}

void Walk::TearDown()
{
	end_run();
	if (!dir.empty())
		remove_tree(dir);
}

void Walk::end_run()
{
	end();
	unlink(practice().c_str());
}

std::vector<std::string> Walk::strace(std::vector<std::string> opts,
				      std::vector<std::string> argv) const
{
	// LeakSanitizer cannot work under ptrace: a sanitized program needs it off.
	std::vector<std::string> cmd = { "strace", "-f", "-qqq", "-E", "ASAN_OPTIONS=detect_leaks=0",
					 "-P", "f.txt", "-P", practice() };
	cmd.insert(cmd.end(), opts.begin(), opts.end());
	cmd.push_back("--");
	if (argv.empty())
		argv.push_back(program_path());
	cmd.insert(cmd.end(), argv.begin(), argv.end());
	return cmd;
}

void Walk::start(std::vector<std::string> argv, std::function<void()> child)
{
	if (argv.empty())
		argv.push_back(program_path());
	Child::start(dir, std::move(argv), std::move(child));
}

void Child::end()
{
	if (pid > 0 && status == -1) {
		kill(-pid, SIGKILL);	// its whole group: strace and all
		waitpid(pid, nullptr, 0);
	}
	for (int *fd : { &in_fd, &out_fd, &err_fd }) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
	}
	pid = -1;
	status = -1;
	out.clear();
	err.clear();
	pending.clear();
	close_pending = false;
}

void child_fails(const char *what, const std::string &arg, int status)
{
	int e = errno;
	dprintf(2, "test child: %s %s: %s\n", what, arg.c_str(), strerror(e));
	_exit(status);
}

// Closes every descriptor from 3 up, in the child before the exec.
static void close_from_3()
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, 3, ~0U, 0) == 0)
		return;
#endif
	long max = sysconf(_SC_OPEN_MAX);
	for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); fd++)
		close(fd);
}

void Child::start(const std::string &dir, std::vector<std::string> argv,
		  std::function<void()> child)
{
	// A terminal: one side for the test, the other the child's three
	// streams and its controlling terminal. Otherwise three pipes.
	int in[2], outp[2], errp[2], term = -1, side = -1;
	if (tty) {
		struct winsize ws = { 24, 80, 0, 0 };
		ASSERT_EQ(openpty(&term, &side, nullptr, nullptr, &ws), 0) << strerror(errno);
		fcntl(term, F_SETFD, FD_CLOEXEC);
		fcntl(side, F_SETFD, FD_CLOEXEC);
	} else {
		ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(outp, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(errp, O_CLOEXEC), 0);
	}

	std::vector<char *> args;
	for (auto &a : argv)
		args.push_back(a.data());
	args.push_back(nullptr);

	pid = fork();
	ASSERT_GE(pid, 0) << strerror(errno);
	if (pid == 0) {
		if (tty) {
			setsid();	// a session and process group of its own
			ioctl(side, TIOCSCTTY, 0);
			for (int fd = 0; fd < 3; fd++)
				dup2(side, fd);
		} else {
			setpgid(0, 0);
			dup2(in[0], 0);
			dup2(outp[1], 1);
			dup2(errp[1], 2);
		}
		if (chdir(dir.c_str()) != 0)
			child_fails("chdir", dir, 126);
		signal(SIGPIPE, SIG_DFL);
		umask(022);
		setenv("LC_ALL", "C", 1);	// the inspector draws in ASCII
		if (child)
			child();
		// Only what the test gave it: CTest's log on 3 and the like go.
		close_from_3();
		execvp(args[0], args.data());
		child_fails("exec", args[0], 127);
	}
	if (tty) {
		close(side);
		out_fd = term;
		in_fd = dup(term);
		fcntl(term, F_SETFL, O_NONBLOCK);
		return;
	}
	setpgid(pid, pid);
	close(in[0]);
	close(outp[1]);
	close(errp[1]);
	in_fd = in[1];
	out_fd = outp[0];
	err_fd = errp[0];
	for (int fd : { in_fd, out_fd, err_fd })
		fcntl(fd, F_SETFL, O_NONBLOCK);
}

void Child::step(int wait_ms)
{
	struct pollfd p[3];
	int np = 0;
	if (in_fd >= 0 && !pending.empty())
		p[np++] = { in_fd, POLLOUT, 0 };
	for (int fd : { out_fd, err_fd })
		if (fd >= 0)
			p[np++] = { fd, POLLIN, 0 };
	if (np > 0)
		poll(p, np, wait_ms);

	if (in_fd >= 0 && !pending.empty()) {
		ssize_t w = write(in_fd, pending.data(), pending.size());
		if (w > 0)
			pending.erase(0, w);
		else if (w < 0 && errno == EPIPE)
			pending.clear();	// the process has gone
	}
	if (in_fd >= 0 && pending.empty() && close_pending) {
		close(in_fd);
		in_fd = -1;
	}
	for (auto [fd, buf] : { std::pair{ &out_fd, &out }, std::pair{ &err_fd, &err } }) {
		if (*fd < 0)
			continue;
		char chunk[4096];
		ssize_t r;
		while ((r = read(*fd, chunk, sizeof chunk)) > 0)
			buf->append(chunk, r);
		// A terminal's side for the test reads EIO once the other is closed.
		if (r == 0 || (r < 0 && errno == EIO)) {
			close(*fd);
			*fd = -1;
		}
	}
}

bool Child::pump(const std::function<bool()> &done)
{
	long deadline = now_ms() + kDeadlineMs;
	for (;;) {
		if (done())
			return true;
		if (out_fd < 0 && err_fd < 0)
			return done();
		long left = deadline - now_ms();
		if (left <= 0)
			return false;
		// Look again at least every millisecond: the process's state in
		// /proc changes without an event on any descriptor.
		step(1);
	}
}

bool Child::drain()
{
	return pump([&] { return out_fd < 0 && err_fd < 0; });
}

void Child::enter(const std::string &text)
{
	pending += text;
	step(0);
}

void Child::close_input()
{
	close_pending = true;
	step(0);
}

int Child::finish()
{
	close_input();
	drain();
	long deadline = now_ms() + kDeadlineMs;
	int st;
	// Its output has ended, so it is exiting or has closed its streams.
	while (waitpid(pid, &st, WNOHANG) == 0) {
		if (now_ms() > deadline)
			return -1;
		struct timespec ts = { 0, 1000000 };
		nanosleep(&ts, nullptr);
	}
	status = st;
	return st;
}

bool waiting_for_input(pid_t pid)
{
	std::string sc = read_file("/proc/" + std::to_string(pid) + "/syscall");
	// Syscall 0 is read, here of fd 0; 7 is poll, which a non-blocking
	// standard input waits in.
	return sc.rfind("0 0x0 ", 0) == 0 || sc.rfind("7 ", 0) == 0;
}

// Asleep reading standard input, with all input the test gave already taken.
// On a terminal a line is taken at once by a waiting read, so only a pipe
// needs its queue looked at.
bool Walk::blocked_on_input()
{
	if (!pending.empty())
		return false;
	if (in_fd >= 0 && !tty) {
		int queued = 0;
		if (ioctl(in_fd, FIONREAD, &queued) != 0 || queued != 0)
			return false;
	}
	return waiting_for_input(pid);
}

bool Walk::settle()
{
	if (!pump([&] { return blocked_on_input(); }))
		return false;
	step(0);	// what the program wrote before it blocked
	return true;
}

bool Walk::stop(int n)
{
	auto prompts = [&] {
		int c = 0;
		for (size_t at = out.find(kPrompt); at != std::string::npos;
		     at = out.find(kPrompt, at + 1))
			c++;
		return c;
	};
	// The prompt comes first: right after the input was written, /proc
	// may still show the read of the stop before.
	if (!pump([&] { return prompts() >= n; }))
		return false;
	return settle() && prompts() == n;
}

int Walk::run(const std::string &input, std::vector<std::string> argv,
	      std::function<void()> child)
{
	start(std::move(argv), std::move(child));
	if (pid <= 0)
		return -1;
	enter(input);
	return finish();
}

int Walk::practice_fd()
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fds.c_str());
	if (!d)
		return -1;
	int found = -1;
	while (struct dirent *e = readdir(d)) {
		char target[PATH_MAX];
		std::string link = fds + "/" + e->d_name;
		ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
		if (len <= 0)
			continue;
		target[len] = '\0';
		if (target == practice())
			found = atoi(e->d_name);
	}
	closedir(d);
	return found;
}

long Walk::offset()
{
	int fd = practice_fd();
	if (fd < 0)
		return -1;
	std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
	size_t at = info.find("pos:");
	return at == std::string::npos ? -1 : strtol(info.c_str() + at + 4, nullptr, 10);
}
