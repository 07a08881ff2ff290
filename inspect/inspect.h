// stepwalk-inspect: the records that the parts share. A Look is everything
// that one snapshot shows of a walkthrough, read from /proc in one go;
// rendering turns a Look into text and reads nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How much of the practice file a snapshot reads: its first bytes only, so
// that a huge or sparse file costs no more than a small one.
constexpr size_t kFileBytes = 4096;

// The walkthrough's buffer: 1024 bytes, '1' then zero bytes at the start.
constexpr size_t kBufferBytes = 1024;

// A file as a snapshot saw it.
struct File {
	bool seen = false;	// false: absent, or not looked at
	dev_t dev = 0;
	ino_t ino = 0;
	mode_t mode = 0;	// type and permission bits
	nlink_t links = 0;
	long long size = 0;
	bool read = false;	// bytes holds its first bytes
	std::string bytes;	// at most kFileBytes
	std::string why;	// when not read: why not
};

// What the name "f.txt" in the walkthrough's directory leads to, beside
// the file that the descriptor has open.
enum class Name {
	Same,		// the descriptor's file
	Deleted,	// nothing, and the file has no name left
	Renamed,	// nothing, but the file lives on under another name
	Other,		// another file now
};

// Another process's descriptor on the practice file's inode: its own open
// file description, with its own offset.
struct Holder {
	pid_t pid = 0;
	std::string comm;		// the process's name, raw
	int fd = -1;
	long long pos = 0;
	unsigned flags = 0;
};

struct Look {
	pid_t pid = 0;
	char state = '?';		// R, S, Z, ... from /proc/PID/stat
	uid_t uid = 0;
	std::string cwd;		// the working directory, raw

	// From /proc/PID/io: the process's read and write calls so far.
	unsigned long long syscr = 0, syscw = 0, rchar = 0, wchar = 0;

	int fd = -1;			// the practice descriptor; -1: none open
	long long pos = 0;		// its offset
	unsigned flags = 0;		// its open flags, the kernel's octal value
	std::string target;		// readlink of /proc/PID/fd/N, raw

	File file;			// through the descriptor, or else the name
	Name name = Name::Same;		// with a descriptor: what the name is
	std::string link;		// "f.txt" is a symbolic link to this

	// The same user's other processes with the file open, once a look.
	std::vector<Holder> others;

	bool have_buffer = false;
	unsigned long long buffer_at = 0;	// its address in the process
	std::string buffer;		// the program's buffer, kBufferBytes
	std::string buffer_why;		// when not read: why not
};

// proc.cpp: reads one process.
struct Proc;
// The walkthrough `pid`, or null with the reason in `why`.
Proc *proc_open(pid_t pid, std::string &why);
void proc_close(Proc *p);
// Takes a look in full, then reads again what every step changes: a step
// in between shows as a difference, and the look is taken again. False
// when the process ended, or would not hold still (`why` says which).
bool proc_look(Proc *p, Look &look, std::string &why);
// The process's counts of read and write calls, as text: every step and
// every stop changes them, so they are all that following needs to read.
// False when the process has ended.
bool proc_counters(Proc *p, std::string &io);
// Waits up to wait_ms for the process to end; true if it has.
bool proc_ended(Proc *p, int wait_ms);
// The process's state from /proc/PID/stat (R, S, ...); 0 once it has
// ended, a zombie too.
char proc_state(Proc *p);

// The other processes of the walkthrough's user that hold the look's file
// open, each descriptor of theirs on it.
void find_holders(Look &look);

// The newest walkthrough of the user `uid` that has not ended; 0 if none.
pid_t find_walkthrough(uid_t uid);

// memory.cpp: the program's buffer, found by its symbol table and read
// from the process's memory.
struct Memory;
Memory *memory_open(int procdir, uid_t owner);	// procdir: /proc/PID
void memory_close(Memory *m);
void memory_read(Memory *m, Look &look);	// fills buffer or buffer_why

// render.cpp: a Look as text. Pure: it reads nothing but its arguments.
struct Options {
	bool commands = false;	// each part under the command that shows it
	bool utf8 = false;	// box-drawing characters, else plain ASCII
};

// Which stop of the walkthrough a look shows, 1 to 7; 0: no row of its table.
int stop_of(const Look &look);

// The snapshot. `prev` is the look shown before, if any: the change line
// compares with it, or else with what the stop before leaves.
std::string render(const Look &look, const Look *prev, const Options &opt);

// The descriptor table, the open file descriptions and the inode, side by
// side: the picture of the textbook, from a look. With `prev`, the value
// that the last call changed is marked.
std::string tables(const Look &look, const Look *prev, bool utf8);

// A name as it may be shown: control characters, backslashes and bytes
// that are no UTF-8 text as C escapes.
std::string escape(const std::string &s);

// A word for a POSIX shell: single-quoted unless it is plain.
std::string shell_quote(const std::string &s);

// The kernel's open flags by name: "O_RDWR|O_LARGEFILE".
std::string decode_flags(unsigned flags);

// follow.cpp
int follow(pid_t pid, const Options &opt);	// pid 0: wait for one
int run_walkthrough(const Options &opt);

// main.cpp
[[noreturn]] void die(const std::string &what);
