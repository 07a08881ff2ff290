// Reading one walkthrough's entries in /proc. Everything is read relative to
// a descriptor of /proc/PID, which stays bound to the process it was opened
// for: once that process has ended, reads fail, even if its PID is reused.
// The practice file is read through the descriptor, never through its name,
// while the descriptor is open; without one, through the name, but only a
// regular file of the walkthrough's own user, and no symbolic link.
#include "inspect.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

static unsigned long long field(const std::string &text, const char *key, int base = 10);

struct Proc {
	pid_t pid;
	int dir = -1;		// /proc/PID
	int io = -1;		// /proc/PID/io, read again at every look
	int pidfd = -1;		// readable once the process has ended; -1: none
	Memory *mem = nullptr;
};

// Reads at most `max` bytes of a file below /proc/PID.
static bool read_at(int dir, const char *name, std::string &s, size_t max = 4096)
{
	int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	s.resize(max);
	ssize_t n = read(fd, &s[0], max);
	int e = errno;
	close(fd);
	errno = e;
	if (n < 0)
		return false;
	s.resize(n);
	return true;
}

static bool read_link(int dir, const char *name, std::string &s)
{
	char buf[PATH_MAX + 16];
	ssize_t n = readlinkat(dir, name, buf, sizeof buf);
	if (n < 0)
		return false;
	s.assign(buf, n);
	return true;
}

// The name and the fields after it in /proc/PID/stat: field 3, the state,
// is fields[0]. The name may hold blanks and parentheses; it ends at the
// last ')'.
static bool parse_stat(const std::string &stat, std::string &comm, std::vector<std::string> &fields)
{
	size_t open = stat.find('('), close = stat.rfind(')');
	if (open == std::string::npos || close == std::string::npos || close < open)
		return false;
	comm = stat.substr(open + 1, close - open - 1);
	fields.clear();
	size_t at = close + 1;
	while (at < stat.size()) {
		at = stat.find_first_not_of(" \n", at);
		if (at == std::string::npos)
			break;
		size_t end = stat.find_first_of(" \n", at);
		fields.push_back(stat.substr(at, end - at));
		at = end;
	}
	return fields.size() >= 20;
}

// The user's name from /etc/passwd, else the number. Read here rather
// than through getpwuid, which a static program could not use.
static std::string user_name(uid_t uid)
{
	std::string passwd, id = std::to_string(uid);
	int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		char buf[8192];
		for (ssize_t n; passwd.size() < (1 << 20) && (n = read(fd, buf, sizeof buf)) > 0;)
			passwd.append(buf, n);
		close(fd);
	}
	// name:password:uid:...
	for (size_t at = 0; at < passwd.size();) {
		size_t end = passwd.find('\n', at);
		std::string line = passwd.substr(at, end - at);
		at = end == std::string::npos ? passwd.size() : end + 1;
		size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
		if (b != std::string::npos && line.compare(b + 1, id.size() + 1, id + ":") == 0)
			return escape(line.substr(0, a));
	}
	return id;
}

Proc *proc_open(pid_t pid, std::string &why)
{
	std::string p = "/proc/" + std::to_string(pid), ps = "process " + std::to_string(pid);
	int dir = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		why = "no process " + std::to_string(pid);
		return nullptr;
	}
	// The pidfd first: a stat read after it shows that it is this process.
	// Without one (Linux before 5.3), following looks at the process.
#ifdef SYS_pidfd_open
	int pidfd = syscall(SYS_pidfd_open, pid, 0);
#else
	int pidfd = -1;
#endif
	std::string stat, comm;
	std::vector<std::string> f;
	if (!read_at(dir, "stat", stat) || !parse_stat(stat, comm, f) || f[0] == "Z") {
		why = ps + " has ended";
	} else if (comm != "stepwalk") {
		why = ps + " is " + escape(comm) + ", not stepwalk";
	} else {
		struct stat st;
		fstat(dir, &st);
		std::string cwd;
		int fds = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int io = openat(dir, "io", O_RDONLY | O_CLOEXEC);
		if (fds < 0 || io < 0 || !read_link(dir, "cwd", cwd)) {
			std::string again;
			if (!read_at(dir, "stat", again))
				why = ps + " has ended";
			else
				why = ps + " belongs to " + user_name(st.st_uid) + " and cannot be read";
			if (io >= 0)
				close(io);
		} else {
			Proc *pr = new Proc;
			pr->pid = pid;
			pr->dir = dir;
			pr->io = io;
			pr->pidfd = pidfd;
			pr->mem = memory_open(dir, st.st_uid);
			close(fds);
			return pr;
		}
		if (fds >= 0)
			close(fds);
	}
	if (pidfd >= 0)
		close(pidfd);
	close(dir);
	return nullptr;
}

void proc_close(Proc *p)
{
	if (!p)
		return;
	memory_close(p->mem);
	for (int fd : { p->dir, p->io, p->pidfd })
		if (fd >= 0)
			close(fd);
	delete p;
}

bool proc_counters(Proc *p, std::string &io)
{
	char buf[512];
	ssize_t n = pread(p->io, buf, sizeof buf - 1, 0);
	if (n <= 0)
		return false;
	// rchar, wchar, syscr and syscw: the lines after them count the
	// storage's own work, which goes on without the process.
	io.assign(buf, n);
	size_t at = io.find("read_bytes:");
	if (at != std::string::npos)
		io.resize(at);
	return true;
}

bool proc_ended(Proc *p, int wait_ms)
{
	if (p->pidfd >= 0) {
		struct pollfd pf = { p->pidfd, POLLIN, 0 };
		return poll(&pf, 1, wait_ms) > 0;
	}
	poll(nullptr, 0, wait_ms);
	return proc_state(p) == 0;
}

char proc_state(Proc *p)
{
	std::string stat, comm;
	std::vector<std::string> f;
	if (!read_at(p->dir, "stat", stat) || !parse_stat(stat, comm, f) || f[0] == "Z")
		return 0;
	return f[0][0];
}

static unsigned long long field(const std::string &text, const char *key, int base)
{
	size_t at = text.find(key);
	return at == std::string::npos ? 0 : strtoull(text.c_str() + at + strlen(key), nullptr, base);
}

static const char *kind(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR: return "a directory";
	case S_IFIFO: return "a named pipe";
	case S_IFCHR: return "a character device";
	case S_IFBLK: return "a block device";
	case S_IFSOCK: return "a socket";
	case S_IFLNK: return "a symbolic link";
	}
	return "not a regular file";
}

static void take_stat(File &f, const struct stat &st)
{
	f.seen = true;
	f.dev = st.st_dev;
	f.ino = st.st_ino;
	f.mode = st.st_mode;
	f.links = st.st_nlink;
	f.size = st.st_size;
}

// Reads the first bytes of a file opened at `at`/`name`, which stat said
// is the regular file `f`. O_NONBLOCK: should a FIFO have been put there
// since, its open does not wait for a writer; fstat then tells it apart.
static void read_bytes(int at, const char *name, int flags, File &f)
{
	if (!S_ISREG(f.mode)) {
		f.why = std::string(kind(f.mode)) + ": not read";
		return;
	}
	int fd = openat(at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != f.ino ||
	    st.st_dev != f.dev) {
		f.why = fd < 0 ? std::string(strerror(errno)) : "it changed while it was read";
		if (fd >= 0)
			close(fd);
		return;
	}
	f.bytes.resize(kFileBytes);
	ssize_t n = pread(fd, &f.bytes[0], kFileBytes, 0);
	close(fd);
	f.bytes.resize(n > 0 ? n : 0);
	f.read = n >= 0;
	if (n < 0)
		f.why = strerror(errno);
}

// The practice descriptor. The walkthrough opens one descriptor beside the
// standard three, but may have inherited others. It is the one whose file
// the name f.txt leads to; or else, after a rename or a delete, the one on
// a file named f.txt; or else a regular file open for reading and writing.
// Ties go to the lowest number, which the open takes.
static int practice_fd(int dir, int fds, const struct stat *named, std::string &target)
{
	DIR *d = fdopendir(dup(fds));
	if (!d)
		return -1;
	int best = -1, best_score = 0;
	while (struct dirent *e = readdir(d)) {
		char *end;
		long n = strtol(e->d_name, &end, 10);
		struct stat st;
		std::string t, info;
		if (*end || end == e->d_name || n < 3 || !read_link(fds, e->d_name, t) ||
		    fstatat(fds, e->d_name, &st, 0) != 0 ||
		    !read_at(dir, ("fdinfo/" + std::string(e->d_name)).c_str(), info))
			continue;
		std::string base = t.substr(t.rfind('/') + 1);
		int score = (named && named->st_dev == st.st_dev && named->st_ino == st.st_ino) * 8 +
			    (base == "f.txt" || base == "f.txt (deleted)") * 4 + S_ISREG(st.st_mode) * 2 +
			    ((field(info, "flags:", 8) & 3) == 2);
		if (score >= 3 && (score > best_score || (score == best_score && n < best))) {
			best = n;
			best_score = score;
			target = t;
		}
	}
	closedir(d);
	return best;
}

// Everything, once. False when the process has ended.
static bool read_all(Proc *p, Look &l)
{
	std::string io, cwd;
	char state = proc_state(p);
	if (!state)
		return false;
	struct stat st;
	if (fstat(p->dir, &st) != 0 || !proc_counters(p, io) || !read_link(p->dir, "cwd", cwd))
		return false;
	l.pid = p->pid;
	l.state = state;
	l.uid = st.st_uid;
	l.cwd = cwd;
	l.rchar = field(io, "rchar:");
	l.wchar = field(io, "wchar:");
	l.syscr = field(io, "syscr:");
	l.syscw = field(io, "syscw:");

	int fds = openat(p->dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fds < 0)
		return false;
	struct stat named, to;
	bool have_name = fstatat(p->dir, "cwd/f.txt", &named, AT_SYMLINK_NOFOLLOW) == 0;
	// The name through stat alone, which follows a link but opens
	// nothing: neither a FIFO nor a device there can block it.
	bool leads = have_name && fstatat(p->dir, "cwd/f.txt", &to, 0) == 0;
	l.fd = practice_fd(p->dir, fds, leads ? &to : nullptr, l.target);
	if (have_name && S_ISLNK(named.st_mode)) {
		char buf[PATH_MAX];
		ssize_t n = readlinkat(p->dir, "cwd/f.txt", buf, sizeof buf);
		l.link.assign(buf, n > 0 ? n : 0);
	}
	if (l.fd >= 0) {
		std::string n = std::to_string(l.fd), info;
		if (!read_at(p->dir, ("fdinfo/" + n).c_str(), info)) {
			close(fds);
			return false;
		}
		l.pos = field(info, "pos:");
		l.flags = field(info, "flags:", 8);
		// stat follows the descriptor's link to the file itself; it
		// opens nothing.
		struct stat fs;
		if (fstatat(fds, n.c_str(), &fs, 0) == 0) {
			take_stat(l.file, fs);
			read_bytes(fds, n.c_str(), 0, l.file);
		}
		if (leads && to.st_dev == l.file.dev && to.st_ino == l.file.ino)
			l.name = Name::Same;
		else if (leads || (have_name && !l.link.empty()))
			l.name = Name::Other;
		else if (l.file.seen && l.file.links == 0)
			l.name = Name::Deleted;
		else
			l.name = Name::Renamed;
	} else if (have_name) {
		take_stat(l.file, named);
		if (S_ISLNK(named.st_mode))
			l.file.why = "a symbolic link: not followed";
		else if (named.st_uid != l.uid)
			l.file.why = "another user's file: not read";
		else
			read_bytes(p->dir, "cwd/f.txt", O_NOFOLLOW, l.file);
	}
	close(fds);
	memory_read(p->mem, l);
	return true;
}

// What every step changes: the counters, the descriptor, its offset and
// the file's length and inode.
static bool same_moment(const Look &a, const Look &b)
{
	return a.syscr == b.syscr && a.syscw == b.syscw && a.rchar == b.rchar &&
	       a.wchar == b.wchar && a.fd == b.fd && a.pos == b.pos &&
	       a.file.size == b.file.size && a.file.ino == b.file.ino && a.state == b.state;
}

bool proc_look(Proc *p, Look &look, std::string &why)
{
	for (int tries = 0; tries < 100; tries++) {
		Look a, b;
		if (!read_all(p, a) || !read_all(p, b)) {
			why = "process " + std::to_string(p->pid) + " has ended";
			return false;
		}
		if (same_moment(a, b) && a.buffer == b.buffer) {
			look = b;
			find_holders(look);
			return true;
		}
		poll(nullptr, 0, 1);	// a step is under way: let it finish
	}
	why = "process " + std::to_string(p->pid) + " did not hold still to be seen";
	return false;
}

pid_t find_walkthrough(uid_t uid)
{
	int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = proc < 0 ? nullptr : fdopendir(proc);
	if (!d) {
		if (proc >= 0)
			close(proc);
		return 0;
	}
	pid_t best = 0;
	unsigned long long newest = 0;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		// The owner first, then the name, which is cheap to read; the
		// stat line, which costs more, of a stepwalk alone.
		struct stat st;
		std::string name = e->d_name, comm, stat;
		std::vector<std::string> f;
		if (fstatat(proc, e->d_name, &st, 0) != 0 || st.st_uid != uid ||
		    !read_at(proc, (name + "/comm").c_str(), comm, 64) || comm != "stepwalk\n" ||
		    !read_at(proc, (name + "/stat").c_str(), stat) || !parse_stat(stat, comm, f) ||
		    comm != "stepwalk" || f[0] == "Z")
			continue;
		unsigned long long start = strtoull(f[19].c_str(), nullptr, 10);
		if (!best || start >= newest) {
			best = atoi(e->d_name);
			newest = start;
		}
	}
	closedir(d);
	return best;
}

void find_holders(Look &l)
{
	l.others.clear();
	if (!l.file.seen)
		return;
	int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = proc < 0 ? nullptr : fdopendir(proc);
	if (!d) {
		if (proc >= 0)
			close(proc);
		return;
	}
	while (struct dirent *e = readdir(d)) {
		struct stat st;
		// Neither the walkthrough nor this program, which may have
		// inherited a descriptor on the file from its shell.
		if (e->d_name[0] < '1' || e->d_name[0] > '9' || atoi(e->d_name) == l.pid ||
		    atoi(e->d_name) == getpid() ||
		    fstatat(proc, e->d_name, &st, 0) != 0 || st.st_uid != l.uid)
			continue;
		std::string name = e->d_name;
		int dir = openat(proc, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int fds = dir < 0 ? -1 : openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		DIR *fd = fds < 0 ? nullptr : fdopendir(fds);
		while (struct dirent *f = fd ? readdir(fd) : nullptr) {
			std::string info, comm;
			if (f->d_name[0] < '0' || f->d_name[0] > '9' || fstatat(fds, f->d_name, &st, 0) != 0 ||
			    st.st_dev != l.file.dev || st.st_ino != l.file.ino ||
			    !read_at(dir, ("fdinfo/" + std::string(f->d_name)).c_str(), info))
				continue;
			Holder h;
			h.pid = atoi(e->d_name);
			h.fd = atoi(f->d_name);
			h.pos = field(info, "pos:");
			h.flags = field(info, "flags:", 8);
			if (read_at(dir, "comm", comm, 64))
				h.comm = comm.substr(0, comm.find('\n'));
			l.others.push_back(h);
		}
		if (fd)
			closedir(fd);
		else if (fds >= 0)
			close(fds);
		if (dir >= 0)
			close(dir);
	}
	closedir(d);
}
