// Rendering is a function of a state alone: these states are made by hand,
// with no process behind them.
#include "../inspect/inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

namespace {

// A look at stop `stop` of a full walkthrough in /home/ann/walk.
Look at_stop(int stop)
{
	static const long long pos[8] = { 0, 0, 0, 1024, 512, 768, 768, 0 };
	static const long long len[8] = { 0, -1, 0, 1024, 1024, 1024, 256, 256 };
	Look l;
	l.pid = 4242;
	l.cwd = "/home/ann/walk";
	l.syscw = stop;
	l.fd = stop >= 2 && stop <= 6 ? 3 : -1;
	l.pos = pos[stop];
	l.flags = 0100002;
	if (len[stop] >= 0) {
		l.file.seen = true;
		l.file.mode = S_IFREG | 0644;
		l.file.ino = 1234;
		l.file.links = 1;
		l.file.size = len[stop];
		l.file.read = true;
		l.file.bytes = std::string(len[stop], '\0');
		if (len[stop])
			l.file.bytes[0] = '1';
	}
	l.have_buffer = true;
	l.buffer = std::string(kBufferBytes, '\0');
	if (stop <= 4)
		l.buffer[0] = '1';
	return l;
}

TEST(Render, TruncateStopExactly)
{
	EXPECT_EQ(render(at_stop(6), nullptr, Options()),
		  "process 4242 in /home/ann/walk\n"
		  "stop 6 of 7: after ftruncate(fd, 256)\n"
		  "changed: length 1024 -> 256\n"
		  "why: the offset stays at 768 because it belongs to the open file, not to\n"
		  "     the file's length: a read here would return 0, a write leave a hole\n"
		  "fd 3: offset 768, flags O_RDWR|O_LARGEFILE\n"
		  "f.txt: 256 bytes, mode 0644 (rw-r--r--), inode 1234\n"
		  "bytes   00000000: 3100 0000 0000 0000 0000 0000 0000 0000  1...............\n"
		  "        00000010: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "        *\n"
		  "        000000f0: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "buffer  00000000: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "        *\n"
		  "        000003f0: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "0 |==========|...................^ offset 768 > length 256: past the end\n");
}

// Every stop, also with a name that no longer leads to the file and a
// buffer that cannot be read, in 16 lines of at most 80 columns.
TEST(Render, EveryStopFitsOneScreen)
{
	for (int stop = 1; stop <= 7; stop++)
		for (int odd = 0; odd < 2; odd++) {
			Look l = at_stop(stop);
			if (odd) {
				l.cwd = "/home/" + std::string(300, 'x');
				l.name = Name::Renamed;
				l.target = l.cwd + "/g.txt";
				l.have_buffer = false;
				l.buffer_why = "kernel.yama.ptrace_scope is 1: only its parent may read it; try --run";
			}
			std::string s = render(l, nullptr, Options());
			EXPECT_NE(s.find("stop " + std::to_string(stop) + " of 7: "), std::string::npos) << s;
			std::istringstream in(s);
			int lines = 0;
			for (std::string line; std::getline(in, line); lines++)
				EXPECT_LE(line.size(), 80u) << "stop " << stop << ": " << line;
			EXPECT_LE(lines, 16) << "stop " << stop << "\n" << s;
		}
}

TEST(Render, ChangeComparesWithTheLookShownBefore)
{
	Look a = at_stop(2), b = at_stop(5);
	std::string s = render(b, &a, Options());
	EXPECT_NE(s.find("\nchanged: offset 0 -> 768; length 0 -> 1024; buffer byte 0 '1' -> 0\n"),
		  std::string::npos)
		<< s;
}

TEST(Render, NoRowOfTheTableIsSaidPlainly)
{
	Look l = at_stop(3);
	l.pos = l.file.size = 512;	// a short write
	std::string s = render(l, nullptr, Options());
	EXPECT_NE(s.find("\nno stop of the walkthrough: offset 512 and length 512 are in no row\n"),
		  std::string::npos)
		<< s;
	EXPECT_EQ(s.find("\nstop "), std::string::npos) << s;
}

TEST(Render, StopOneAndSevenByWhatTheProcessDid)
{
	Look l = at_stop(7);
	EXPECT_EQ(stop_of(l), 7);
	l.syscw = 1;	// only the first announcement written
	EXPECT_EQ(stop_of(l), 1);
}

struct Escape {
	const char *name;
	std::string raw, shown;
};

void PrintTo(const Escape &p, std::ostream *os) { *os << p.name; }

class Escaped : public ::testing::TestWithParam<Escape> {};

TEST_P(Escaped, ShowsNoControlCharacter)
{
	EXPECT_EQ(escape(GetParam().raw), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(, Escaped,
			 ::testing::Values(Escape{ "Plain", "/home/ann/walk", "/home/ann/walk" },
					   Escape{ "Newline", "a\nb", "a\\nb" },
					   Escape{ "Backslash", "a\\b", "a\\\\b" },
					   Escape{ "Escape", "\x1b[2J", "\\x1b[2J" },
					   Escape{ "Utf8", "caf\xc3\xa9", "caf\xc3\xa9" },
					   Escape{ "C1Control", "\xc2\x9b" "2J", "\\xc2\\x9b2J" },
					   Escape{ "BadUtf8", "\xff\xc3", "\\xff\\xc3" }),
			 [](const ::testing::TestParamInfo<Escape> &i) { return i.param.name; });

TEST(Render, FlagsByTheKernelsValues)
{
	EXPECT_EQ(decode_flags(0100002), "O_RDWR|O_LARGEFILE");
	EXPECT_EQ(decode_flags(02106001), "O_WRONLY|O_APPEND|O_NONBLOCK|O_LARGEFILE|O_CLOEXEC");
	EXPECT_EQ(decode_flags(0), "O_RDONLY");
	EXPECT_EQ(decode_flags(040000000 | 2), "O_RDWR|040000000");
}

TEST(Render, ShellWordsPasteAsThemselves)
{
	EXPECT_EQ(shell_quote("/proc/42/fd/3"), "/proc/42/fd/3");
	EXPECT_EQ(shell_quote("%s bytes"), "'%s bytes'");
	EXPECT_EQ(shell_quote("it's $(x)"), "'it'\\''s $(x)'");
	EXPECT_EQ(shell_quote(""), "''");
}

} // namespace
