// The walkthrough as a learner sees it: stop by stop, with typed-ahead and
// odd input, on odd practice files, and with odd standard streams.
#include "harness.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string mode_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "absent";
	char s[8];
	snprintf(s, sizeof s, "%04o", st.st_mode & 07777);
	return s;
}

// What the file and the descriptor hold at each stop of a full run.
struct State {
	long length;	// -1: no file
	long offset;	// -1: no descriptor
};
const State kStates[7] = {
	{ -1, -1 },		// started: nothing opened yet
	{ 0, 0 },		// opened: created empty
	{ 1024, 1024 },		// written
	{ 1024, 512 },		// went backwards
	{ 1024, 768 },		// read
	{ 256, 768 },		// truncated: the offset stays past the end
	{ 256, -1 },		// closed
};

// Checks what stepwalk-inspect shows of the program at stop `stop`.
void expect_snapshot(const std::string &snap, int fd, int stop, const State &s)
{
	std::string n = std::to_string(stop);
	EXPECT_TRUE(has(snap, "\nstop " + n + " of 7: ")) << "stop label\n" << snap;
	// In the picture: the descriptor and its description's offset, and
	// the inode's length.
	std::string fd_line = s.offset < 0 ? "\n| no fd open"
					   : "\n| fd " + std::to_string(fd) + "         +-->| offset " +
						     std::to_string(s.offset) + ", O_RDWR|O_LARGEFILE ";
	EXPECT_TRUE(has(snap, fd_line)) << "descriptor and offset\n" << snap;
	std::string file_line = s.length < 0 ? "f.txt does not exist\n"
					     : "| " + std::to_string(s.length) + " bytes, 0644 ";
	EXPECT_TRUE(has(snap, file_line)) << "length\n" << snap;
	if (s.length > 0) {
		EXPECT_TRUE(has(snap, "\nbytes   00000000: 3100 0000")) << "first byte\n" << snap;
	}
	EXPECT_TRUE(has(snap, std::string("\nbuffer  00000000: ") + (stop <= 4 ? "3100" : "0000")))
		<< "buffer's first byte\n" << snap;
}

TEST_F(Walk, EveryStopShowsTheStepJustDone)
{
	start();
	for (int i = 0; i < 7; i++) {
		SCOPED_TRACE(std::string("stop ") + std::to_string(i) + ", " + kAnnouncements[i]);
		ASSERT_TRUE(stop(i + 1)) << "never blocked at the stop; " << how(finish());
		EXPECT_EQ(out, expected_output(i + 1)) << "standard output so far";
		EXPECT_EQ(err, "");
		if (kStates[i].length < 0)
			EXPECT_EQ(mode_of(practice()), "absent");
		else
			EXPECT_EQ(read_file(practice()), practice_bytes(kStates[i].length))
				<< "file bytes";
		EXPECT_EQ(offset(), kStates[i].offset) << "descriptor offset";

		Child inspect;
		inspect.start(dir, { inspect_path(), std::to_string(pid) });
		EXPECT_EQ(how(inspect.finish()), "exit 0") << inspect.err;
		EXPECT_EQ(inspect.err, "");
		expect_snapshot(inspect.out, practice_fd(), i + 1, kStates[i]);
		if (i == 5) {
			EXPECT_TRUE(has(inspect.out,
					"\n0 |==========|...................^ offset 768 > length 256: past the end\n"))
				<< "the picture shows the offset past the end\n" << inspect.out;
		}
		EXPECT_EQ(offset(), kStates[i].offset) << "stepwalk-inspect moved the offset";
#ifndef STEPWALK_SANITIZED	// the sanitizers' runtime loads it
		if (i == 0) {
			std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
			EXPECT_EQ(maps.find("libstdc++"), std::string::npos)
				<< "the C++ runtime library is loaded";
		}
#endif
		enter("\n");
	}
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(out, expected_output(7));
	EXPECT_EQ(err, "");
}

// Input given at the first stop, and how many stops it ends.
struct Input {
	const char *name;
	std::string text;
	bool end;	// the input closes after the text
	int ends;	// stops ended by the text; 7 ends the run
};

void PrintTo(const Input &p, std::ostream *os) { *os << p.name; }

const Input kInputs[] = {
	{ "EmptyLine", "\n", false, 1 },
	{ "Line600", std::string(600, 'x') + "\n", false, 1 },
	{ "Line255", std::string(255, 'x') + "\n", false, 1 },
	{ "Line254", std::string(254, 'x') + "\n", false, 1 },
	{ "TwoLinesAtOnce", "a\nb\n", false, 2 },
	{ "CarriageReturn", "line\r\n", false, 1 },
	{ "NulInLineReadsOnThroughNext", std::string("ab\0cd\ne\n", 8), false, 1 },
	{ "NulFirstIsNoLine", std::string("\0\n", 2), false, 0 },
	{ "SevenLinesTypedAhead", "\n\n\n\n\n\n\n", false, 7 },
	{ "EndOfInput", "", true, 7 },
	{ "EndAfterLineWithoutFeed", "abc", true, 7 },
	{ "EndAfterSomeLines", "\n\n", true, 7 },
};

using Pause = WalkWith<Input>;

TEST_P(Pause, EndsOneStopPerWholeLine)
{
	const Input &p = GetParam();
	start();
	ASSERT_TRUE(stop(1));
	enter(p.text);
	if (p.end)
		close_input();
	if (p.ends < 7) {
		ASSERT_TRUE(settle()) << how(finish());
		EXPECT_EQ(out, expected_output(1 + p.ends)) << "stops shown";
	}
	// Whatever came before, end of input runs the rest without waiting.
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(out, expected_output(7));
	EXPECT_EQ(err, "");
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

INSTANTIATE_TEST_SUITE_P(, Pause, ::testing::ValuesIn(kInputs), ByName());

// A practice file that makes a step fail even for root.
struct Odd {
	const char *name;
	void (*make)(const std::string &path);
	const char *call;	// the failing call, as the source has it
	const char *named;	// and as the report names it
	int err;
	int stops;		// stops shown before the failure
};

void PrintTo(const Odd &p, std::ostream *os) { *os << p.name; }

const Odd kOdd[] = {
	{ "Directory", [](const std::string &f) { mkdir(f.c_str(), 0755); },
	  "open(\"f.txt\"", "open", EISDIR, 1 },
	{ "LinkToFullDevice", [](const std::string &f) { symlink("/dev/full", f.c_str()); },
	  "write(fd,", "write", ENOSPC, 2 },
	{ "NamedPipe", [](const std::string &f) { mkfifo(f.c_str(), 0644); },
	  "lseek(fd,", "lseek", ESPIPE, 3 },
};

using Failure = WalkWith<Odd>;

TEST_P(Failure, ReportsTheCallAndExitsOne)
{
	const Odd &p = GetParam();
	p.make(practice());
	int st = run("\n\n\n\n\n\n\n");
	EXPECT_EQ(how(st), "exit 1");
	EXPECT_EQ(out, expected_output(p.stops)) << "stops shown before the failure";
	EXPECT_EQ(err, report(p.call, p.named, p.err));
}

INSTANTIATE_TEST_SUITE_P(, Failure, ::testing::ValuesIn(kOdd), ByName());

TEST_F(Walk, ExistingFileKeepsItsModeAndEndsExact)
{
	write_file(practice(), std::string(5000, 'z'));
	chmod(practice().c_str(), 0600);
	EXPECT_EQ(how(run("\n\n\n\n\n\n\n")), "exit 0");
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
	EXPECT_EQ(mode_of(practice()), "0600");
}

struct Mask {
	const char *name;
	mode_t mask;
	const char *mode;
};

void PrintTo(const Mask &p, std::ostream *os) { *os << p.name; }

using NewFile = WalkWith<Mask>;

TEST_P(NewFile, TakesItsModeFromTheUmask)
{
	const Mask &p = GetParam();
	EXPECT_EQ(how(run("\n\n\n\n\n\n\n", {}, [m = p.mask] { umask(m); })), "exit 0");
	EXPECT_EQ(mode_of(practice()), p.mode);
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

INSTANTIATE_TEST_SUITE_P(, NewFile,
			 ::testing::Values(Mask{ "Umask022", 022, "0644" },
					   Mask{ "Umask077", 077, "0600" },
					   Mask{ "Umask000", 0, "0644" },
					   // read-only, yet written through the open
					   Mask{ "Umask222", 0222, "0444" }), ByName());

TEST_F(Walk, ArgumentsChangeNothing)
{
	EXPECT_EQ(how(run("\n\n\n\n\n\n\n", { program_path(), "--help", "-v", "f.txt" })), "exit 0");
	EXPECT_EQ(out, expected_output(7));
	EXPECT_EQ(err, "");
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

TEST_F(Walk, EndOfInputAtALaterStopRunsTheRest)
{
	start();
	enter("\n\n");
	ASSERT_TRUE(stop(3));
	EXPECT_EQ(offset(), 1024);
	close_input();
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(out, expected_output(7));
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

} // namespace
