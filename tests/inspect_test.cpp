// stepwalk-inspect beside a running walkthrough: following it stop by stop,
// finding it without a PID, and refusing what it cannot show.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uids of no one, and of this run alone, so that no other processes,
// another copy of this suite's among them, are theirs.
uid_t walker() { return spare_uid(); }
uid_t loner() { return spare_uid() + 1; }
uid_t stranger() { return spare_uid() + 2; }

int count(const std::string &s, const std::string &what)
{
	int n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

const std::string kHeader = "stepwalk, process ";

TEST_F(Walk, FollowShowsOneSnapshotPerChangeAndEndsWithTheProgram)
{
	start();
	ASSERT_TRUE(stop(1));
	Child follow;
	follow.start(dir, { inspect_path(), "--follow", std::to_string(pid) });
	for (int i = 0; i < 7; i++) {
		SCOPED_TRACE(std::string("stop ") + std::to_string(i) + ", " + kAnnouncements[i]);
		ASSERT_TRUE(stop(i + 1));
		ASSERT_TRUE(follow.pump([&] { return count(follow.out, kHeader) >= i + 1; }))
			<< follow.out << follow.err;
		enter("\n");
	}
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(how(follow.finish()), "exit 0") << "--follow goes on after the program ended";
	EXPECT_EQ(count(follow.out, kHeader), 7) << follow.out;
	EXPECT_EQ(follow.err, "");
	EXPECT_NE(follow.out.find("offset 768 > length 256: past the end"),
		  std::string::npos)
		<< follow.out;
}

TEST_F(Walk, WithoutAPidTakesTheCallersWalkthrough)
{
	NEED_OTHER_UID();
	std::string prog = reachable(program_path()), insp = reachable(inspect_path());
	ASSERT_EQ(chown(dir.c_str(), walker(), walker()), 0) << strerror(errno);
	start({ prog }, [] { become(walker()); });
	ASSERT_TRUE(stop(1));
	Child inspect;
	inspect.start(dir, { insp }, [] { become(walker()); });
	EXPECT_EQ(how(inspect.finish()), "exit 0") << inspect.err;
	EXPECT_EQ(inspect.out.rfind(kHeader + std::to_string(pid) + ", in " + dir + "\n", 0), 0)
		<< inspect.out;
}

// What stepwalk-inspect cannot show, and what it says instead.
enum Case { NoSuchProcess, NotAWalkthrough, Ended, OtherUser, NoneOfYours, BadArgument };

struct Refusal {
	const char *name;
	Case what;
	const char *status;
};

void PrintTo(const Refusal &p, std::ostream *os) { *os << p.name; }

using Refused = WalkWith<Refusal>;

TEST_P(Refused, WithOneLineOnStandardError)
{
	const Refusal &p = GetParam();
	std::vector<std::string> args = { inspect_path() };
	std::function<void()> as;
	std::string said;
	switch (p.what) {
	case NoSuchProcess: {
		// No process has the number pid_max.
		std::string max = read_file("/proc/sys/kernel/pid_max");
		max.erase(max.find_last_not_of("\n") + 1);
		args.push_back(max);
		said = "no process " + max;
		break;
	}
	case NotAWalkthrough: {
		std::string comm = read_file("/proc/self/comm");
		comm.erase(comm.find_last_not_of("\n") + 1);
		args.push_back(std::to_string(getpid()));
		said = "process " + std::to_string(getpid()) + " is " + comm + ", not stepwalk";
		break;
	}
	case Ended:
		// Ended, but not reaped yet: a zombie.
		start();
		enter("\n\n\n\n\n\n\n");
		ASSERT_TRUE(drain());
		args.push_back(std::to_string(pid));
		said = "process " + std::to_string(pid) + " has ended";
		break;
	case OtherUser:
		NEED_OTHER_UID();
		args[0] = reachable(inspect_path());
		start();
		ASSERT_TRUE(stop(1));
		args.push_back(std::to_string(pid));
		as = [] { become(stranger()); };
		said = "process " + std::to_string(pid) + " belongs to root and cannot be read";
		break;
	case NoneOfYours:
		NEED_OTHER_UID();
		args[0] = reachable(inspect_path());
		as = [] { become(loner()); };
		said = "no stepwalk of yours is running";
		break;
	case BadArgument:
		args.push_back("12ab");
		break;
	}
	Child inspect;
	inspect.start(dir, args, as);
	EXPECT_EQ(how(inspect.finish()), p.status);
	EXPECT_EQ(inspect.out, "");
	EXPECT_EQ(inspect.err, said.empty() ? "usage: stepwalk-inspect [--follow] [PID]\n"
					    : "stepwalk-inspect: " + said + "\n");
}

INSTANTIATE_TEST_SUITE_P(, Refused,
			 ::testing::Values(Refusal{ "NoSuchProcess", NoSuchProcess, "exit 1" },
					   Refusal{ "NotAWalkthrough", NotAWalkthrough, "exit 1" },
					   Refusal{ "Ended", Ended, "exit 1" },
					   Refusal{ "OtherUser", OtherUser, "exit 1" },
					   Refusal{ "NoneOfYours", NoneOfYours, "exit 1" },
					   Refusal{ "BadArgument", BadArgument, "exit 2" }), ByName());

} // namespace
