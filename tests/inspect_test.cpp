// stepwalk-inspect beside a running walkthrough: following it stop by stop,
// starting it on a terminal of its own, finding it without a PID, the hard
// cases that a learner makes, and what it refuses to show.
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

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

std::string stop_line(int n)
{
	return "\nstop " + std::to_string(n) + " of 7: ";
}

// The inspector's output, one snapshot of `pid`.
std::string snapshot(const std::string &dir, pid_t pid, std::vector<std::string> more = {})
{
	Child inspect;
	std::vector<std::string> args = { inspect_path() };
	args.insert(args.end(), more.begin(), more.end());
	args.push_back(std::to_string(pid));
	inspect.start(dir, args);
	EXPECT_EQ(how(inspect.finish()), "exit 0") << inspect.err;
	EXPECT_EQ(inspect.err, "");
	return inspect.out;
}

TEST_F(Walk, FollowShowsEveryStopOnceAndSaysWhenItEnds)
{
	start();
	ASSERT_TRUE(stop(1));
	Child follow;
	follow.start(dir, { inspect_path(), "--follow", std::to_string(pid) });
	for (int i = 1; i <= 7; i++) {
		ASSERT_TRUE(stop(i));
		ASSERT_TRUE(follow.pump([&] { return has(follow.out, stop_line(i)); }))
			<< "stop " << i << " never shown\n" << follow.out << follow.err;
		enter("\n");
	}
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(how(follow.finish()), "exit 0") << "--follow goes on after the program ended";
	for (int i = 1; i <= 7; i++)
		EXPECT_EQ(count(follow.out, stop_line(i)), 1) << "stop " << i << "\n" << follow.out;
	EXPECT_TRUE(has(follow.out, "\nwalkthrough " + std::to_string(pid) + " has ended\n"))
		<< follow.out;
	EXPECT_TRUE(has(follow.out, "\nchanged: length 1024 -> 256\n")) << follow.out;
	// What each call changed is marked in the picture.
	for (const char *mark : { "| fd 3         +==>| offset 0, ", "| offset 1024 <, ",
				  "| 1024 bytes <, 0644", "| offset 512 <, ", "| offset 768 <, ",
				  "| 256 bytes <, 0644", "| fd 3 closed  |-x " })
		EXPECT_TRUE(has(follow.out, mark)) << "missing: " << mark << "\n" << follow.out;
	EXPECT_EQ(follow.err, "");
}

// Other processes with the practice file open: a second walkthrough in the
// same directory, and a shell that opened it on its descriptor 3. Each
// description is drawn with its own offset, pointing to the one inode.
TEST_F(Walk, OtherDescriptionsOfTheSameFileAreDrawn)
{
	start();
	enter("\n\n\n");
	ASSERT_TRUE(stop(4));	// offset 512
	Child second;
	second.start(dir, { program_path() });
	ASSERT_TRUE(second.pump([&] { return has(second.out, kPrompt); }));
	second.enter("\n");	// its open empties the file
	ASSERT_TRUE(second.pump([&] { return count(second.out, kPrompt) == 2; }));
	Child shell;
	shell.start(dir, { "/bin/sh", "-c", "exec 3<>f.txt; read x" });
	std::string link = "/proc/" + std::to_string(shell.pid) + "/fd/3";
	ASSERT_TRUE(shell.pump([&] { return access(link.c_str(), F_OK) == 0 && waiting_for_input(shell.pid); }));

	std::string snap = snapshot(dir, pid);
	struct stat st;
	ASSERT_EQ(stat(practice().c_str(), &st), 0);
	EXPECT_EQ(count(snap, "+ open file description "), 3) << snap;
	EXPECT_EQ(count(snap, "+ inode " + std::to_string(st.st_ino) + " "), 1) << snap;
	for (auto p : { pid, second.pid, shell.pid })
		EXPECT_TRUE(has(snap, "+ pid " + std::to_string(p) + " ")) << p << "\n" << snap;
	EXPECT_TRUE(has(snap, "| offset 512, O_RDWR|O_LARGEFILE")) << snap;
	EXPECT_EQ(count(snap, "| offset 0, O_RDWR|O_LARGEFILE"), 2) << snap;
	EXPECT_TRUE(has(snap, "\n+ sh -")) << snap;
	EXPECT_TRUE(has(snap, "\nno stop of the walkthrough: offset 512 and length 0")) << snap;
	shell.enter("\n");
	EXPECT_EQ(how(shell.finish()), "exit 0");
	EXPECT_EQ(how(second.finish()), "exit 0");
	EXPECT_EQ(how(finish()), "exit 0");
}

TEST_F(Walk, FollowNamesTheStopsThatPassedUnseen)
{
	start();
	enter("\n");
	ASSERT_TRUE(stop(2));
	Child follow;
	follow.start(dir, { inspect_path(), "--follow", std::to_string(pid) });
	ASSERT_TRUE(follow.pump([&] { return has(follow.out, stop_line(2)); })) << follow.out;
	// Three stops at once: the walkthrough holds still only at the last.
	enter("\n\n\n");
	ASSERT_TRUE(stop(5));
	ASSERT_TRUE(follow.pump([&] { return has(follow.out, stop_line(5)); })) << follow.out;
	EXPECT_TRUE(has(follow.out, "\nstops 3-4 passed before they could be seen\n")) << follow.out;
	EXPECT_TRUE(has(follow.out, "\nchanged: offset 0 -> 768; length 0 -> 1024; buffer byte 0 '1' -> 0\n"))
		<< follow.out;
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(how(follow.finish()), "exit 0");
}

TEST_F(Walk, FollowLooksPastAFifoPutInPlaceOfTheFile)
{
	start();
	enter("\n\n\n\n\n");
	ASSERT_TRUE(stop(6));
	Child follow;
	follow.start(dir, { inspect_path(), "--follow", std::to_string(pid) });
	ASSERT_TRUE(follow.pump([&] { return has(follow.out, stop_line(6)); })) << follow.out;
	// The descriptor still has the file; after the close only the name
	// is left, and it leads to a FIFO that no one writes.
	ASSERT_EQ(unlink(practice().c_str()), 0);
	ASSERT_EQ(mkfifo(practice().c_str(), 0644), 0);
	enter("\n");
	ASSERT_TRUE(stop(7));
	ASSERT_TRUE(follow.pump([&] { return has(follow.out, stop_line(7)); })) << follow.out;
	EXPECT_TRUE(has(follow.out, "\nf.txt: a named pipe: not read\n")) << follow.out;
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(how(follow.finish()), "exit 0") << follow.out;
}

TEST_F(Walk, WithoutAPidTakesTheCallersWalkthroughOrWaitsForOne)
{
	NEED_OTHER_UID();
	std::string prog = reachable(program_path()), insp = reachable(inspect_path());
	ASSERT_EQ(chown(dir.c_str(), walker(), walker()), 0) << strerror(errno);
	Child follow;
	follow.start(dir, { insp, "--follow" }, [] { become(walker()); });
	ASSERT_TRUE(follow.pump([&] { return has(follow.out, "\n"); }));
	EXPECT_EQ(follow.out, "waiting for a walkthrough of yours to start\n");

	start({ prog }, [] { become(walker()); });
	ASSERT_TRUE(stop(1));
	Child inspect;
	inspect.start(dir, { insp }, [] { become(walker()); });
	EXPECT_EQ(how(inspect.finish()), "exit 0") << inspect.err;
	EXPECT_EQ(inspect.out.rfind("process " + std::to_string(pid) + " in " + dir + "\nstop 1 of 7: ", 0), 0)
		<< inspect.out;
	ASSERT_TRUE(follow.pump([&] { return has(follow.out, stop_line(1)); })) << follow.out;
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(how(follow.finish()), "exit 0");
	EXPECT_EQ(count(follow.out, "waiting for"), 1) << follow.out;
}

// The walkthrough started by the inspector on a terminal, with every line
// typed ahead: a snapshot still shows at every stop, between the
// announcement and the prompt, and the rest is what a plain run shows.
TEST_F(Walk, RunShowsEveryStopOnOneTerminal)
{
	tty = true;
	start({ inspect_path(), "--run" });
	ASSERT_TRUE(stop(1));
	enter("\r\r\r\r\r\r\r");
	ASSERT_TRUE(drain());
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(read_file(practice()), practice_bytes(256));

	std::string screen = out;
	for (int i = 0; i < 7; i++) {
		std::string ann = std::string(kAnnouncements[i]) + "\r\n";
		size_t a = screen.find(ann), b = screen.find(kPrompt, a);
		ASSERT_NE(b, std::string::npos) << "stop " << i + 1 << "\n" << screen;
		std::string snap = screen.substr(a + ann.size(), b - a - ann.size());
		EXPECT_TRUE(has("\r\n" + snap, "\r\nstop " + std::to_string(i + 1) + " of 7: "))
			<< "stop " << i + 1 << "\n" << snap;
		screen.erase(a + ann.size(), snap.size());
	}
	// The terminal echoes the seven ENTERs after the first prompt.
	std::string plain;
	for (int i = 0; i < 7; i++) {
		plain += std::string(kAnnouncements[i]) + "\r\n" + kPrompt;
		if (i == 0)
			for (int k = 0; k < 7; k++)
				plain += "\r\n";
	}
	EXPECT_EQ(screen, plain + "\r\nwalkthrough ended with exit status 0\r\n");
}

// A state that a learner makes, and what the snapshot must say of it.
struct Hard {
	const char *name;
	const char *subdir;				// the walkthrough runs there
	void (*before)(const std::string &dir);	// before the run
	int at;						// the stop to look at
	void (*then)(const std::string &dir);		// at the stop, before the look
	std::vector<std::string> says;			// parts of the snapshot
};

void PrintTo(const Hard &p, std::ostream *os) { *os << p.name; }

void nothing(const std::string &) {}

const Hard kHard[] = {
	{ "Renamed", "", nothing, 3,
	  [](const std::string &d) { rename((d + "/f.txt").c_str(), (d + "/g.txt").c_str()); },
	  { "\nstop 3 of 7: ", "| offset 1024, ", "+ g.txt ---", "\nbytes   00000000: 3100" } },
	{ "Deleted", "", nothing, 4, [](const std::string &d) { unlink((d + "/f.txt").c_str()); },
	  { "\nstop 4 of 7: ", "| offset 512, ", "+ no name: deleted -", "| 1024 bytes, 0644 ",
	    "\nbytes   00000000: 3100" } },
	{ "Replaced", "", nothing, 3,
	  [](const std::string &d) {
		  write_file(d + "/new", "other");
		  rename((d + "/new").c_str(), (d + "/f.txt").c_str());
	  },
	  { "\nstop 3 of 7: ", "| 1024 bytes, 0644 ", "\nname: f.txt is another file now; fd 3 has the old one\n" } },
	{ "SymbolicLink", "", [](const std::string &d) { symlink("real.txt", (d + "/f.txt").c_str()); }, 3,
	  nothing,
	  { "\nstop 3 of 7: ", "\nname: f.txt is a symbolic link to real.txt\n", "| 1024 bytes, 0644 " } },
	{ "OddDirectoryName", "a\nb\\c$(touch x)", nothing, 5, nothing,
	  { "\nstop 5 of 7: ", " in ", "/a\\nb\\\\c$(touch x)\n" } },
	{ "SparseTebibyte", "", nothing, 3,
	  [](const std::string &d) { truncate((d + "/f.txt").c_str(), 1LL << 40); },
	  { "\nno stop of the walkthrough: offset 1024 and length 1099511627776 are in no row\n",
	    "(the first 4096 of 1099511627776 bytes)\n" } },
	{ "FifoInPlaceAfterClose", "", nothing, 7,
	  [](const std::string &d) {
		  unlink((d + "/f.txt").c_str());
		  mkfifo((d + "/f.txt").c_str(), 0644);
	  },
	  { "\nstop 7 of 7: ", "\nf.txt: a named pipe: not read\n" } },
	{ "LinkToSecretAfterClose", "", nothing, 7,
	  [](const std::string &d) {
		  unlink((d + "/f.txt").c_str());
		  symlink("/proc/kmsg", (d + "/f.txt").c_str());
	  },
	  { "\nstop 7 of 7: ", "\nf.txt: a symbolic link to /proc/kmsg: not followed\n" } },
};

using HardCase = WalkWith<Hard>;

TEST_P(HardCase, SnapshotSaysWhatIsTrue)
{
	const Hard &p = GetParam();
	std::string where = p.subdir[0] ? path(p.subdir) : dir;
	if (p.subdir[0]) {
		ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
	}
	p.before(where);
	Child::start(where, { program_path() });
	for (int i = 1; i < p.at; i++) {
		ASSERT_TRUE(stop(i));
		enter("\n");
	}
	ASSERT_TRUE(stop(p.at));
	p.then(where);
	std::string snap = snapshot(dir, pid);
	for (auto &s : p.says)
		EXPECT_TRUE(has(snap, s)) << "missing: " << s << "\n" << snap;

	// The commands shown run as shown, and run nothing else.
	std::string cmds = snapshot(dir, pid, { "--commands" });
	std::istringstream lines(cmds);
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("$ ", 0) != 0)
			continue;
		Child sh;
		sh.start(dir, { "/bin/sh", "-c", line.substr(2) + " >/dev/null" });
		EXPECT_EQ(how(sh.finish()), "exit 0") << line << "\n" << sh.err;
	}
	EXPECT_NE(access(path("x").c_str(), F_OK), 0) << "a shown command ran touch";
	EXPECT_NE(access((where + "/x").c_str(), F_OK), 0) << "a shown command ran touch";
	end();
	unlink((where + "/f.txt").c_str());
}

INSTANTIATE_TEST_SUITE_P(, HardCase, ::testing::ValuesIn(kHard), ByName());

// In a child: a mount namespace of its own whose root is `root`, holding
// the system's /usr (and, as links, /lib, /lib64, /bin), its /proc, and the
// built programs under /sw. False where that cannot be made.
bool enter_root(const std::string &root, const std::string &bin)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return false;
	for (const char *d : { "", "/usr", "/proc", "/sw" })
		mkdir((root + d).c_str(), 0755);
	for (const char *l : { "lib", "lib64", "bin" })
		symlink((std::string("usr/") + l).c_str(), (root + "/" + l).c_str());
	return mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
	       mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
	       mount(bin.c_str(), (root + "/sw").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
	       chroot(root.c_str()) == 0 && chdir("/") == 0;
}

// Why a walkthrough cannot be run in a root directory of the test's own.
std::string no_root_of_its_own(const std::string &dir)
{
	struct stat st;
	if (lstat("/lib", &st) != 0 || !S_ISLNK(st.st_mode))
		return "/lib is no link into /usr here, which the test's root needs";
	pid_t c = fork();
	if (c == 0)
		_exit(enter_root(dir + "/probe", dir) ? 0 : 1);
	int status = 0;
	waitpid(c, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0
		       ? ""
		       : "cannot make a mount namespace and chroot here (needs root)";
}

TEST_F(Walk, WalkthroughInItsRootDirectory)
{
	std::string why = no_root_of_its_own(dir);
	if (!why.empty())
		GTEST_SKIP() << why;
	std::string root = path("root"), bin = program_path().substr(0, program_path().rfind('/'));
	auto into_root = [root, bin] {
		if (!enter_root(root, bin))
			child_fails("enter root", root, 125);
	};
	start({ "/sw/stepwalk" }, into_root);
	enter("\n\n");
	ASSERT_TRUE(stop(3));
	// The inspector in the walkthrough's namespace and root, where its
	// directory is "/".
	Child inspect;
	std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
	inspect.start(dir, { "/sw/stepwalk-inspect", std::to_string(pid) }, [ns, root] {
		int fd = open(ns.c_str(), O_RDONLY);
		if (fd < 0 || setns(fd, CLONE_NEWNS) != 0 || chroot(root.c_str()) != 0 || chdir("/") != 0)
			child_fails("join", ns, 125);
	});
	EXPECT_EQ(how(inspect.finish()), "exit 0") << inspect.err;
	EXPECT_EQ(inspect.out.rfind("process " + std::to_string(pid) + " in /\nstop 3 of 7: ", 0), 0)
		<< inspect.out;
	EXPECT_TRUE(has(inspect.out, "| offset 1024, ")) << inspect.out;
	EXPECT_TRUE(has(inspect.out, "| 1024 bytes, 0644 ")) << inspect.out;
	EXPECT_FALSE(has(inspect.out, "\nname: ")) << "f.txt leads to the file\n" << inspect.out;
	EXPECT_EQ(how(finish()), "exit 0");
	EXPECT_EQ(read_file(root + "/f.txt"), practice_bytes(256));
}

TEST_F(Walk, StrippedProgramShowsTheRestAndSaysWhyNotTheBuffer)
{
	NEED("strip");
	std::string prog = reachable(program_path());
	Child strip;
	strip.start(dir, { "strip", prog });
	ASSERT_EQ(how(strip.finish()), "exit 0") << strip.err;
	start({ prog });
	enter("\n\n");
	ASSERT_TRUE(stop(3));
	std::string snap = snapshot(dir, pid);
	EXPECT_TRUE(has(snap, "\nbuffer  not shown: the program has no symbol table (it was stripped)\n"))
		<< snap;
	EXPECT_TRUE(has(snap, "\nstop 3 of 7: ")) << snap;
	EXPECT_TRUE(has(snap, "\nbytes   00000000: 3100")) << snap;
	EXPECT_EQ(how(finish()), "exit 0");
}

TEST_F(Walk, ShortWriteUnderAFileSizeLimitIsNoStop)
{
	start({}, [] {
		struct rlimit r = { 512, 512 };
		if (setrlimit(RLIMIT_FSIZE, &r) != 0)
			child_fails("setrlimit", "RLIMIT_FSIZE", 125);
	});
	enter("\n\n");
	ASSERT_TRUE(stop(3));
	std::string snap = snapshot(dir, pid);
	EXPECT_TRUE(has(snap, "\nno stop of the walkthrough: offset 512 and length 512 are in no row\n"))
		<< snap;
	EXPECT_FALSE(has(snap, "\nstop ")) << snap;
	EXPECT_EQ(how(finish()), "exit 0");
}

// What stepwalk-inspect cannot show, and what it says instead.
enum Case { NoSuchProcess, NotAWalkthrough, Ended, OtherUser, NoneOfYours, BadArgument, EmptyPid };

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
	case EmptyPid:
		args.push_back("--follow");
		args.push_back("");
		break;
	}
	Child inspect;
	inspect.start(dir, args, as);
	EXPECT_EQ(how(inspect.finish()), p.status);
	EXPECT_EQ(inspect.out, "");
	EXPECT_EQ(inspect.err, said.empty() ? "usage: stepwalk-inspect [--commands] [--follow] [PID]\n"
					      "       stepwalk-inspect [--commands] --run\n"
					    : "stepwalk-inspect: " + said + "\n");
}

INSTANTIATE_TEST_SUITE_P(, Refused,
			 ::testing::Values(Refusal{ "NoSuchProcess", NoSuchProcess, "exit 1" },
					   Refusal{ "NotAWalkthrough", NotAWalkthrough, "exit 1" },
					   Refusal{ "Ended", Ended, "exit 1" },
					   Refusal{ "OtherUser", OtherUser, "exit 1" },
					   Refusal{ "NoneOfYours", NoneOfYours, "exit 1" },
					   Refusal{ "BadArgument", BadArgument, "exit 2" },
					   Refusal{ "EmptyPid", EmptyPid, "exit 2" }), ByName());

} // namespace
