// Runs the built stepwalk as a child process in a fresh directory and
// watches it from outside: its output through pipes, its state through /proc.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

extern const char *const kAnnouncements[7];
extern const std::string kPrompt;

// What standard output holds after the first `stops` stops of a run.
std::string expected_output(int stops);

// The practice file after a step: `len` bytes, '1' then zero bytes.
std::string practice_bytes(size_t len);

// The source line of the check that follows the call in the one line of the
// program's source that holds `call`; 0 (and a test failure) without one.
int check_line(const std::string &call);

// The report of a failed check: the check after `call`, the call's `name`
// and the system's text for errno value `err`.
std::string report(const std::string &call, const std::string &name, int err);

std::string read_file(const std::string &path);

// Whether `s` holds `part`.
inline bool has(const std::string &s, const std::string &part)
{
	return s.find(part) != std::string::npos;
}
void write_file(const std::string &path, const std::string &data);

// Whether `tool` is found on PATH.
bool have_tool(const char *tool);

// Skips the test, saying why, where `tool` is not installed.
#define NEED(tool)                                                                 \
	do {                                                                       \
		if (!have_tool(tool))                                              \
			GTEST_SKIP() << tool " is not installed: this test cannot run"; \
	} while (0)

// The paths of the built program and of stepwalk-inspect.
std::string program_path();
std::string inspect_path();

// A process started with pipes on its standard streams, in a directory of
// the test's, in a process group of its own that is killed if it is left.
class Child {
public:
	Child() = default;
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;
	~Child() { end(); }

	// Starts `argv` in `dir`. `child` runs in the child just before the
	// exec, after the pipes are in place.
	void start(const std::string &dir, std::vector<std::string> argv,
		   std::function<void()> child = {});

	// Gives the process input; it is written as the process reads it.
	void enter(const std::string &text);
	void close_input();

	// Moves input and output along until done() holds, the output ends
	// or the deadline passes. Returns whether done() held.
	bool pump(const std::function<bool()> &done);

	// Reads until both output pipes have ended. False if they did not.
	bool drain();

	// Closes the input, reads everything to the end and reaps the process.
	// Returns the wait status; -1 if the process did not end in time.
	int finish();

	// Kills the process if it still runs, reaps it and forgets it.
	void end();

	pid_t pid = -1;
	std::string out, err;	// what the process wrote so far
	// Set before start(): the process gets a terminal of 80x24 as its
	// standard streams and controlling terminal, and `out` takes all it
	// writes there. Input then goes through the terminal's line discipline.
	bool tty = false;

protected:
	// Writes what input it can and reads what output there is, waiting
	// up to `wait_ms` for something to happen.
	void step(int wait_ms);

	int in_fd = -1, out_fd = -1, err_fd = -1;
	std::string pending;	// input not yet written to the pipe
	bool close_pending = false;
	int status = -1;
};

// One test's run of the program. The fixture makes a fresh directory, starts
// the program there (or a command that runs it, such as strace) and steps it
// stop by stop.
class Walk : public ::testing::Test, public Child {
protected:
	void SetUp() override;
	void TearDown() override;

	// Starts `argv` (the program itself when empty) in dir.
	void start(std::vector<std::string> argv = {},
		   std::function<void()> child = {});

	// Waits until standard output holds `n` prompts and the program is
	// blocked reading standard input with nothing left in the pipe. False
	// when the program ended, or did not get there in time.
	bool stop(int n);

	// Waits until the program has taken in all the input given so far and
	// is blocked reading standard input again. False when it ended.
	bool settle();

	// Starts the program, gives it all of `input`, closes the input and
	// waits for the end. Returns the wait status as finish() does.
	int run(const std::string &input, std::vector<std::string> argv = {},
		std::function<void()> child = {});

	// Ends the run, if any, and removes the practice file: the next
	// start() begins afresh in the same directory.
	void end_run();

	// The command that runs `argv` (the program when empty) under strace
	// with `opts`, looking only at calls on the practice file.
	std::vector<std::string> strace(std::vector<std::string> opts,
					std::vector<std::string> argv = {}) const;

	// The practice file's descriptor in the program and its offset, from
	// /proc/PID/fd and /proc/PID/fdinfo; -1 when it has none.
	int practice_fd();
	long offset();

	// A copy of the program at `prog` that other users can run, in dir.
	std::string reachable(const std::string &prog);

	std::string path(const std::string &name) const { return dir + "/" + name; }
	std::string practice() const { return path("f.txt"); }

	std::string dir;	// the run's own directory, without symbolic links

private:
	bool blocked_on_input();
};

// The same fixture for TEST_P.
template <class P>
class WalkWith : public Walk, public ::testing::WithParamInterface<P> {};

// Names each TEST_P case by the `name` of its row, for ctest's list.
struct ByName {
	template <class P>
	std::string operator()(const ::testing::TestParamInfo<P> &info) const
	{
		return info.param.name;
	}
};

// In a child before its exec: writes "test child: WHAT ARG: error" on its
// standard error and exits with `status`, so the failing test shows why.
[[noreturn]] void child_fails(const char *what, const std::string &arg, int status);

// Whether the process is asleep waiting for standard input.
bool waiting_for_input(pid_t pid);

// In a child: takes on `uid` as its user and group, with no other groups.
void become(uid_t uid);

// A uid that no process had when first asked, the same for the rest of the
// run, so that this run's processes are told from any other run's.
uid_t spare_uid();

// Why a test cannot run a process as another user here; empty if it can.
std::string no_other_uid();

// Skips the test, saying why, where it cannot run a process as another user.
#define NEED_OTHER_UID()                                   \
	do {                                               \
		std::string why_ = no_other_uid();         \
		if (!why_.empty())                         \
			GTEST_SKIP() << why_;              \
	} while (0)

// A wait status in words: "exit 0", "signal 13", or "no end" for -1.
std::string how(int status);
