// The walkthrough as a person runs it: on a terminal, with the terminal's
// own line discipline, and with a standard input left non-blocking.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// A walkthrough on a pseudo-terminal of 80x24.
class Terminal : public Walk {
protected:
	void SetUp() override
	{
		Walk::SetUp();
		tty = true;
	}
};

// What the terminal shows after `stops` stops, each but the last ended by
// ENTER: the terminal writes "\n" as "\r\n", and echoes the ENTER so.
std::string screen(int stops)
{
	std::string s;
	for (int i = 0; i < stops; i++) {
		if (i > 0)
			s += "\r\n";
		s += std::string(kAnnouncements[i]) + "\r\n" + kPrompt;
	}
	return s;
}

TEST_F(Terminal, EnterEndsOneStopAndEachPromptShowsBeforeTheWait)
{
	start();
	for (int i = 0; i < 7; i++) {
		ASSERT_TRUE(stop(i + 1)) << "stop " << i + 1 << ": never waited; " << how(finish());
		EXPECT_EQ(out, screen(i + 1)) << "stop " << i + 1 << ": the screen";
		enter("\r");	// ENTER sends a carriage return
	}
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

// A key typed at a stop that ends more than the stop.
struct Key {
	const char *name;
	const char *key;
	int at;		// the stop it is typed at
	const char *status;
	int shown;	// announcements shown in all
	long left;	// length of the '1'-then-zeros in f.txt
};

void PrintTo(const Key &p, std::ostream *os) { *os << p.name; }

using Keys = WalkWith<Key>;

TEST_P(Keys, EndTheWaitsOrTheRun)
{
	const Key &p = GetParam();
	tty = true;
	start();
	for (int i = 1; i < p.at; i++) {
		ASSERT_TRUE(stop(i)) << "stop " << i;
		enter("\r");
	}
	ASSERT_TRUE(stop(p.at)) << "stop " << p.at;
	enter(p.key);
	ASSERT_TRUE(drain()) << "the run did not end";
	EXPECT_EQ(how(finish()), p.status);
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(out.find(kAnnouncements[i]) != std::string::npos, i < p.shown)
			<< "announcement " << kAnnouncements[i];
	EXPECT_EQ(read_file(practice()), practice_bytes(p.left)) << "f.txt as the last step left it";
}

INSTANTIATE_TEST_SUITE_P(, Keys,
			 ::testing::Values(
				 // End of input, as at the end of a pipe: the rest runs.
				 Key{ "CtrlD", "\x04", 3, "exit 0", 7, 256 },
				 // SIGINT to the terminal's foreground group, after lseek.
				 Key{ "CtrlC", "\x03", 4, "signal 2", 4, 1024 }),
			 ByName());

// Standard input set non-blocking by someone before the run.
struct Stdin {
	const char *name;
	bool tty;
};

void PrintTo(const Stdin &p, std::ostream *os) { *os << p.name; }

using NonBlocking = WalkWith<Stdin>;

TEST_P(NonBlocking, StillWaitsForEachLine)
{
	tty = GetParam().tty;
	const char *enter_key = tty ? "\r" : "\n";
	start({}, [] {
		if (fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) != 0)
			child_fails("fcntl", "O_NONBLOCK", 125);
	});
	for (int i = 0; i < 7; i++) {
		ASSERT_TRUE(stop(i + 1)) << "stop " << i + 1 << ": did not wait; " << how(finish());
		if (i == 2) {
			// Half a line, then the rest: one stop.
			enter("abc");
			ASSERT_TRUE(settle());
			ASSERT_TRUE(stop(i + 1)) << "half a line ended the stop";
			enter(std::string("def") + enter_key);
		} else {
			enter(enter_key);
		}
	}
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

INSTANTIATE_TEST_SUITE_P(, NonBlocking,
			 ::testing::Values(Stdin{ "Pipe", false }, Stdin{ "Terminal", true }), ByName());

} // namespace
