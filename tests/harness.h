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
void write_file(const std::string &path, const std::string &data);

// Whether `tool` is found on PATH.
bool have_tool(const char *tool);

// The program's path, and its directory of helpers and sources.
std::string program_path();

// One test's run of the program. The fixture makes a fresh directory, starts
// the program there (or a command that runs it, such as strace) with pipes
// on its standard streams, and steps it stop by stop.
class Walk : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Starts `argv` (the program itself when empty) in dir. `child` runs
	// in the child just before the exec, after the pipes are in place.
	void start(std::vector<std::string> argv = {},
		   std::function<void()> child = {});

	// Waits until standard output holds `n` prompts and the program is
	// blocked reading standard input with nothing left in the pipe. False
	// when the program ended, or did not get there in time.
	bool stop(int n);

	// Waits until the program has taken in all the input given so far and
	// is blocked reading standard input again. False when it ended.
	bool settle();

	// Gives the program input; it is written as the program reads it.
	void enter(const std::string &text);
	void close_input();

	// Closes the input, reads everything to the end and reaps the program.
	// Returns the wait status; -1 if the program did not end in time.
	int finish();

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

	std::string path(const std::string &name) const { return dir + "/" + name; }
	std::string practice() const { return path("f.txt"); }

	std::string dir;	// the run's own directory
	std::string out, err;	// what the program wrote so far
	pid_t pid = -1;

private:
	void step(int wait_ms);
	bool pump(const std::function<bool()> &done);
	bool blocked_on_input();

	int in_fd = -1, out_fd = -1, err_fd = -1;
	std::string pending;	// input not yet written to the pipe
	bool close_pending = false;
	int status = -1;
};

// The same fixture for TEST_P.
template <class P>
class WalkWith : public Walk, public ::testing::WithParamInterface<P> {};

// A wait status in words: "exit 0", "signal 13", or "no end" for -1.
std::string how(int status);
