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
	// Indexed by stop, 1 to 7. Slot 0 is no stop, but Pictures builds at_stop(0) for its first
	// case before passing null instead, so the slot must exist.
	static const long long pos[8] = { 0, 0, 0, 1024, 512, 768, 768, 0 };
	// -1 is no file, 0 an empty one. Reading 256 bytes at 512 gives stop 5 its offset of 768; stop
	// 6 cuts the length and leaves that offset alone.
	static const long long len[8] = { 0, -1, 0, 1024, 1024, 1024, 256, 256 };
	Look l;
	l.pid = 4242;
	l.cwd = "/home/ann/walk";
	l.syscw = stop;
	// A descriptor exists from the open at stop 2 until the close at stop 7; -1 stands for none.
	l.fd = stop >= 2 && stop <= 6 ? 3 : -1;
	l.pos = pos[stop];
	// The kernel's octal values: 2 is O_RDWR and 0100000 is O_LARGEFILE. It is spelled as a number
	// because glibc may define O_LARGEFILE as 0.
	l.flags = 0100002;
	// Also keeps -1 away from the string constructor below, where it would turn into an enormous
	// size.
	if (len[stop] >= 0) {
		l.file.seen = true;
		l.file.mode = S_IFREG | 0644;
		l.file.ino = 1234;
		l.file.links = 1;
		l.file.size = len[stop];
		l.file.read = true;
		l.file.bytes = std::string(len[stop], '\0');
		// An empty file has no first byte to set.
		if (len[stop])
			l.file.bytes[0] = '1';
	}
	l.have_buffer = true;
	l.buffer = std::string(kBufferBytes, '\0');
	// The read after stop 4 puts zeros from offset 512 over the '1', so the buffer is all zeros
	// from stop 5 on.
	if (stop <= 4)
		l.buffer[0] = '1';
	return l;
}

TEST(Render, TruncateStopExactly)
{
	// With no earlier look given, the "changed" line still tells what the step does, but the
	// picture carries no "<" marks. Repeated dump rows fold into "*", with the last row kept: 256
	// bytes end at row f0, the 1024 of the buffer at 3f0. The ruler is to scale: 256 is a third of
	// 768, so its bar stands a third of the way to the caret.
	EXPECT_EQ(render(at_stop(6), nullptr, Options()),
		  "process 4242 in /home/ann/walk\n"
		  "stop 6 of 7: after ftruncate(fd, 256)\n"
		  "changed: length 1024 -> 256\n"
		  "why: the offset stays at 768 because it belongs to the open file, not to\n"
		  "     the file's length: a read here would return 0, a write leave a hole\n"
		  "+ pid 4242 ----+   + open file description -----------+   + inode 1234 --------+\n"
		  "| fd 3         +-->| offset 768, O_RDWR|O_LARGEFILE   +-->| 256 bytes, 0644    |\n"
		  "+ stepwalk ----+   +----------------------------------+   + f.txt -------------+\n"
		  "bytes   00000000: 3100 0000 0000 0000 0000 0000 0000 0000  1...............\n"
		  "        00000010: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "        *\n"
		  "        000000f0: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "buffer  00000000: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "        *\n"
		  "        000003f0: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
		  "0 |==========|...................^ offset 768 > length 256: past the end\n");
}

// The picture of each stop, in box-drawing characters and in ASCII, with
// what the step changed marked, as following shows it.
struct Picture {
	const char *name;
	int stop;
	bool utf8;
	const char *lines;
};

// GoogleTest finds this by argument type and prints the name on failure; otherwise it would dump
// the struct's raw bytes.
void PrintTo(const Picture &p, std::ostream *os) { *os << p.name; }

class Pictures : public ::testing::TestWithParam<Picture> {};

TEST_P(Pictures, DrawTheThreeTables)
{
	const Picture &p = GetParam();
	// Looks one stop apart make the marks show a single step: from 2 to 3 both offset and length
	// go from 0 to 1024, from 3 to 4 only the offset moves.
	Look prev = at_stop(p.stop - 1), now = at_stop(p.stop);
	EXPECT_EQ(tables(now, p.stop > 1 ? &prev : nullptr, p.utf8), p.lines);
}

// A fresh open draws a double arrow, a close a cross. Boxes keep their width, so a mark uses up
// padding: in WriteMarksBoth a blank and 33 characters fill all 34 columns of the middle box.
const Picture kPictures[] = {
	{ "Start", 1, true,
	  "\u250c pid 4242 \u2500\u2500\u2500\u2500\u2510\n"
	  "\u2502 no fd open   \u2502                                          f.txt does not exist\n"
	  "\u2514 stepwalk \u2500\u2500\u2500\u2500\u2518\n" },
	{ "OpenUtf8", 2, true,
	  "\u250c pid 4242 \u2500\u2500\u2500\u2500\u2510   \u250c open file description \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510   \u250c inode 1234 \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510\n"
	  "\u2502 fd 3         \u251c\u2550\u2550\u25b6\u2502 offset 0, O_RDWR|O_LARGEFILE     \u251c\u2500\u2500\u25b6\u2502 0 bytes, 0644      \u2502\n"
	  "\u2514 stepwalk \u2500\u2500\u2500\u2500\u2518   \u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518   \u2514 f.txt \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n" },
	{ "OpenAscii", 2, false,
	  "+ pid 4242 ----+   + open file description -----------+   + inode 1234 --------+\n"
	  "| fd 3         +==>| offset 0, O_RDWR|O_LARGEFILE     +-->| 0 bytes, 0644      |\n"
	  "+ stepwalk ----+   +----------------------------------+   + f.txt -------------+\n" },
	{ "WriteMarksBoth", 3, false,
	  "+ pid 4242 ----+   + open file description -----------+   + inode 1234 --------+\n"
	  "| fd 3         +-->| offset 1024 <, O_RDWR|O_LARGEFILE+-->| 1024 bytes <, 0644 |\n"
	  "+ stepwalk ----+   +----------------------------------+   + f.txt -------------+\n" },
	{ "SeekMarksTheOffset", 4, false,
	  "+ pid 4242 ----+   + open file description -----------+   + inode 1234 --------+\n"
	  "| fd 3         +-->| offset 512 <, O_RDWR|O_LARGEFILE +-->| 1024 bytes, 0644   |\n"
	  "+ stepwalk ----+   +----------------------------------+   + f.txt -------------+\n" },
	{ "TruncateMarksTheLength", 6, false,
	  "+ pid 4242 ----+   + open file description -----------+   + inode 1234 --------+\n"
	  "| fd 3         +-->| offset 768, O_RDWR|O_LARGEFILE   +-->| 256 bytes <, 0644  |\n"
	  "+ stepwalk ----+   +----------------------------------+   + f.txt -------------+\n" },
	{ "CloseUtf8", 7, true,
	  "\u250c pid 4242 \u2500\u2500\u2500\u2500\u2510                                          \u250c inode 1234 \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510\n"
	  "\u2502 fd 3 closed  \u2502\u2500\u2715                                        \u2502 256 bytes, 0644    \u2502\n"
	  "\u2514 stepwalk \u2500\u2500\u2500\u2500\u2518                                          \u2514 f.txt \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n" },
	{ "CloseAscii", 7, false,
	  "+ pid 4242 ----+                                          + inode 1234 --------+\n"
	  "| fd 3 closed  |-x                                        | 256 bytes, 0644    |\n"
	  "+ stepwalk ----+                                          + f.txt -------------+\n" },
};

// The name becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(, Pictures, ::testing::ValuesIn(kPictures),
			 [](const ::testing::TestParamInfo<Picture> &i) { return i.param.name; });

TEST(Render, OtherDescriptionsPointToTheOneInode)
{
	Look l = at_stop(4);
	l.name = Name::Deleted;
	Holder h;
	h.pid = 5000;
	h.comm = "sh";
	h.fd = 3;
	h.pos = 0;
	h.flags = 0100002;
	// The second holder has its own offset, 0 against 512, but shares the inode, whose box
	// stretches over both rows and states the length once.
	l.others.push_back(h);
	EXPECT_EQ(tables(l, nullptr, false),
		  "+ pid 4242 ----+   + open file description -----------+   + inode 1234 --------+\n"
		  "| fd 3         +-->| offset 512, O_RDWR|O_LARGEFILE   +-->| 1024 bytes, 0644   |\n"
		  "+ stepwalk ----+   +----------------------------------+   |                    |\n"
		  "+ pid 5000 ----+   + open file description -----------+   |                    |\n"
		  "| fd 3         +-->| offset 0, O_RDWR|O_LARGEFILE     +-->|                    |\n"
		  "+ sh ----------+   +----------------------------------+   + no name: deleted --+\n");
}

TEST(Render, ChangeComparesWithTheLookShownBefore)
{
	// These looks are three stops apart: the change is counted from the look passed in, not from
	// the stop just before.
	Look a = at_stop(2), b = at_stop(5);
	std::string s = render(b, &a, Options());
	EXPECT_NE(s.find("\nchanged: offset 0 -> 768; length 0 -> 1024; buffer byte 0 '1' -> 0\n"),
		  std::string::npos)
		<< s;
}

TEST(Render, NoRowOfTheTableIsSaidPlainly)
{
	Look l = at_stop(3);
	// Stop 3 needs 1024 for both, and offset 512 belongs with length 1024 at stop 4, so 512 with
	// 512 fits neither.
	l.pos = l.file.size = 512;	// a short write
	std::string s = render(l, nullptr, Options());
	EXPECT_NE(s.find("\nno stop of the walkthrough: offset 512 and length 512 are in no row\n"),
		  std::string::npos)
		<< s;
	// The newline matters: "no stop of the walkthrough" contains "stop " too, but not at the start
	// of a line.
	EXPECT_EQ(s.find("\nstop "), std::string::npos) << s;
}

TEST(Render, StopOneAndSevenByWhatTheProcessDid)
{
	Look l = at_stop(7);
	EXPECT_EQ(stop_of(l), 7);
	// The descriptor is still absent and the file still 256 bytes long, as an earlier run would
	// leave it, so the write count alone decides.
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

// A backslash is doubled so that it can't be confused with an escape. U+009B is valid UTF-8 yet a
// control character, so both its bytes are escaped; its literal is split because "\x9b2" would
// read as one hex number. In BadUtf8, ff never occurs in UTF-8 and c3 lacks its second byte.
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
	// 02000000 is O_CLOEXEC, 0100000 O_LARGEFILE, 04000 O_NONBLOCK, 02000 O_APPEND and 1 O_WRONLY.
	EXPECT_EQ(decode_flags(02106001), "O_WRONLY|O_APPEND|O_NONBLOCK|O_LARGEFILE|O_CLOEXEC");
	// O_RDONLY is zero, so it can't be found by testing a bit; the access mode has to be compared
	// as a value.
	EXPECT_EQ(decode_flags(0), "O_RDONLY");
	// A bit without a name is kept in octal rather than dropped.
	EXPECT_EQ(decode_flags(040000000 | 2), "O_RDWR|040000000");
}

TEST(Render, ShellWordsPasteAsThemselves)
{
	EXPECT_EQ(shell_quote("/proc/42/fd/3"), "/proc/42/fd/3");
	EXPECT_EQ(shell_quote("%s bytes"), "'%s bytes'");
	// Nothing can be escaped inside single quotes, so the quote is closed, \' added and a new one
	// opened; $(x) stays plain text.
	EXPECT_EQ(shell_quote("it's $(x)"), "'it'\\''s $(x)'");
	// Without the quotes an empty word would vanish from the command line.
	EXPECT_EQ(shell_quote(""), "''");
}

} // namespace
