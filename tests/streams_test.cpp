// Standard streams that are closed, full, odd or gone when the program runs:
// the run goes on as documented, and none of its output ever lands in the
// practice file.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Hostile {
	const char *name;
	void (*child)();	// sets the streams up, in the child
	bool fifo;		// f.txt is a named pipe, whose bytes the test reads
	const char *status;
	int stops;		// stops shown on the test's stdout pipe
	long left;		// length of the '1'-then-zeros in f.txt; -1: no file
};

void PrintTo(const Hostile &p, std::ostream *os) { *os << p.name; }

void on(int fd, const char *path, int flags)
{
	int f = open(path, flags);
	dup2(f, fd);
	close(f);
}

const Hostile kHostile[] = {
	{ "StdinClosed", [] { close(0); }, false, "exit 0", 7, 256 },
	{ "StdinDirectory", [] { on(0, ".", O_RDONLY | O_DIRECTORY); }, false, "exit 0", 7, 256 },
	{ "StdoutClosed", [] { close(1); }, false, "exit 0", 0, 256 },
	{ "StdoutFull", [] { on(1, "/dev/full", O_WRONLY); }, false, "exit 0", 0, 256 },
	{ "StdoutReaderGone",
	  [] {
		  int p[2];
		  if (pipe(p) == 0) {
			  dup2(p[1], 1);
			  close(p[0]);
			  close(p[1]);
		  }
	  },
	  false, "signal 13", 0, -1 },	// SIGPIPE, before anything is opened
	{ "StderrClosed", [] { close(2); }, false, "exit 0", 7, 256 },
	// The seek fails on the pipe; the report must not be written into it.
	{ "StderrClosedWhileCallFails", [] { close(2); }, true, "exit 1", 3, 1024 },
};

using Streams = WalkWith<Hostile>;

TEST_P(Streams, RunAsDocumentedAndPracticeFileStaysExact)
{
	const Hostile &p = GetParam();
	int fifo = -1;
	if (p.fifo) {
		ASSERT_EQ(mkfifo(practice().c_str(), 0644), 0);
		fifo = open(practice().c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(fifo, 0);
	}
	EXPECT_EQ(how(run("\n\n\n\n\n\n\n", {}, p.child)), p.status);
	EXPECT_EQ(out, expected_output(p.stops)) << "stops shown";
	EXPECT_EQ(err, "");

	if (p.left < 0) {
		EXPECT_NE(access(practice().c_str(), F_OK), 0) << "f.txt was made";
		return;
	}
	std::string left;
	if (p.fifo) {
		char b[4096];
		for (ssize_t r; (r = read(fifo, b, sizeof b)) > 0;)
			left.append(b, r);
		close(fifo);
	} else {
		left = read_file(practice());
	}
	EXPECT_EQ(left, practice_bytes(p.left)) << "what the practice file holds";
}

INSTANTIATE_TEST_SUITE_P(, Streams, ::testing::ValuesIn(kHostile), ByName());

} // namespace
