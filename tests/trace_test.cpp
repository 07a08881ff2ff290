// The program's system calls, seen and bent with real tools: strace shows
// exactly the calls on the practice file and injects a failure into each;
// valgrind checks the memory of a full run.
#include "harness.h"

#include <cerrno>
#include <sstream>
#include <unistd.h>

namespace {

// A failure injected into one call on the practice file.
struct Fault {
	const char *name;
	const char *inject;	// strace's syscall=error form
	const char *call;	// the call as the source has it
	const char *named;	// the call as the report names it
	int err;
	int stops;		// stops shown before the failure
	long left;		// length of '1'-then-zeros in f.txt; -1: no file
};

void PrintTo(const Fault &p, std::ostream *os) { *os << p.name; }

const Fault kFaults[] = {
	// glibc's open is the openat system call.
	{ "Open", "openat:error=EACCES", "open(\"f.txt\"", "open", EACCES, 1, -1 },
	{ "Write", "write:error=ENOSPC", "write(fd,", "write", ENOSPC, 2, 0 },
	{ "Lseek", "lseek:error=EINVAL", "lseek(fd,", "lseek", EINVAL, 3, 1024 },
	{ "Read", "read:error=EIO", "read(fd,", "read", EIO, 4, 1024 },
	{ "Ftruncate", "ftruncate:error=EPERM", "ftruncate(fd,", "ftruncate", EPERM, 5, 1024 },
	{ "Close", "close:error=EIO", "close(fd)", "close", EIO, 6, 256 },
};

using Injected = WalkWith<Fault>;

TEST_P(Injected, FailureIsReportedAndEarlierStepsStay)
{
	NEED("strace");
	const Fault &p = GetParam();
	int st = run("\n\n\n\n\n\n\n", strace({ "-o", "/dev/null", "-e", std::string("inject=") + p.inject }));
	EXPECT_EQ(how(st), "exit 1");
	EXPECT_EQ(out, expected_output(p.stops)) << "stops shown before the failure";
	// All of it: strace reports its own errors here too, and exits 1.
	EXPECT_EQ(err, report(p.call, p.named, p.err));
	if (p.left < 0)
		EXPECT_NE(access(practice().c_str(), F_OK), 0) << "f.txt was made";
	else
		EXPECT_EQ(read_file(practice()), practice_bytes(p.left)) << "f.txt as the earlier steps left it";
}

INSTANTIATE_TEST_SUITE_P(, Injected, ::testing::ValuesIn(kFaults), ByName());

// strace's lines for the practice file, without pids and alignment blanks.
std::string calls(const std::string &log)
{
	std::istringstream in(log);
	std::string s;
	for (std::string line; std::getline(in, line);) {
		size_t at = line.find_first_not_of("0123456789");
		if (at != std::string::npos && at > 0 && line[at] == ' ')
			line.erase(0, line.find_first_not_of(' ', at));
		for (char c : line)
			if (c != ' ' || s.empty() || s.back() != ' ')
				s += c;
		s += "\n";
	}
	return s;
}

const char kCalls[] =
	"openat(AT_FDCWD, \"f.txt\", O_RDWR|O_CREAT|O_TRUNC, 0644) = 3\n"
	"write(3, \"1\\0\\0\\0\"..., 1024) = 1024\n"
	"lseek(3, -512, SEEK_CUR) = 512\n"
	"read(3, \"\\0\\0\\0\\0\"..., 256) = 256\n"
	"ftruncate(3, 256) = 0\n"
	"close(3) = 0\n";

// How the program's standard descriptors stand when it starts.
struct Start {
	const char *name;
	const char *redirect;	// for the shell that execs the program
};

void PrintTo(const Start &p, std::ostream *os) { *os << p.name; }

using Calls = WalkWith<Start>;

TEST_P(Calls, AreExactlyTheSixOperations)
{
	NEED("strace");
	const Start &p = GetParam();
	// The shell closes the descriptor in the program alone: strace's own
	// descriptors would fill the gap if it were closed before strace.
	std::string cmd = std::string("exec \"$0\" ") + p.redirect;
	int st = run("\n\n\n\n\n\n\n", strace({ "-s", "4", "-o", path("trace") },
					     { "/bin/sh", "-c", cmd, program_path() }));
	EXPECT_EQ(how(st), "exit 0");
	EXPECT_EQ(calls(read_file(path("trace"))), kCalls);
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

INSTANTIATE_TEST_SUITE_P(, Calls,
			 ::testing::Values(Start{ "Piped", "" }, Start{ "StdinClosed", "0<&-" },
					   Start{ "StdoutClosed", "1>&-" },
					   Start{ "StderrClosed", "2>&-" }), ByName());

TEST_F(Walk, MemcheckFindsNoErrorAndNoHeapOfItsOwn)
{
#ifdef STEPWALK_SANITIZED
	GTEST_SKIP() << "valgrind cannot run a sanitized program";
#endif
	NEED("valgrind");
	int st = run("\n\n\n\n\n\n\n", { "valgrind", "--log-file=" + path("vg"), "--error-exitcode=99",
					 "--leak-check=full", program_path() });
	std::string vg = read_file(path("vg"));
	EXPECT_EQ(how(st), "exit 0") << vg;
	EXPECT_EQ(out, expected_output(7));
	EXPECT_NE(vg.find("ERROR SUMMARY: 0 errors"), std::string::npos) << vg;
	// stdio's buffers for stdin and stdout, and nothing else.
	EXPECT_NE(vg.find("total heap usage: 2 allocs"), std::string::npos) << vg;
}

} // namespace
