// The manual pages read cleanly, and an install puts programs and pages in
// place, ready to run.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool executable(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

struct Page {
	const char *name;
	const char *file;
};

void PrintTo(const Page &p, std::ostream *os) { *os << p.file; }

using Pages = WalkWith<Page>;

TEST_P(Pages, FormatWithoutAWarning)
{
	NEED("groff");
	Child groff;
	groff.start(dir, { "groff", "-man", "-ww", "-z", std::string(MAN_DIR "/") + GetParam().file });
	EXPECT_EQ(how(groff.finish()), "exit 0");
	EXPECT_EQ(groff.err, "");
}

INSTANTIATE_TEST_SUITE_P(, Pages,
			 ::testing::Values(Page{ "Stepwalk", "stepwalk.1" },
					   Page{ "StepwalkInspect", "stepwalk-inspect.1" }),
			 ByName());

// What `prog` writes on standard output, run in `dir`.
std::string output_of(const std::string &dir, std::vector<std::string> argv)
{
	Child c;
	c.start(dir, std::move(argv));
	EXPECT_EQ(how(c.finish()), "exit 0") << c.err;
	return c.out;
}

// An installed tree below `root`: programs, compressed pages, and the
// documents with the program's source beside them.
void expect_tree(const std::string &dir, const std::string &root)
{
	for (const char *f : { "bin/stepwalk", "bin/stepwalk-inspect" })
		EXPECT_TRUE(executable(root + "/" + f)) << f;
	for (const char *f : { "stepwalk.1", "stepwalk-inspect.1" })
		EXPECT_EQ(output_of(dir, { "gzip", "-dc", root + "/share/man/man1/" + f + ".gz" }),
			  read_file(MAN_DIR "/" + std::string(f)))
			<< f;
	EXPECT_EQ(read_file(root + "/share/doc/stepwalk/stepwalk.cpp"), read_file(STEPWALK_SOURCE));
	for (const char *f : { "README.md", "lab.md", "lab-answers.md", "copyright", "changelog.gz" })
		EXPECT_TRUE(access((root + "/share/doc/stepwalk/" + f).c_str(), R_OK) == 0) << f;
}

// A full walkthrough of the installed programs: the plain one, and one
// through the inspector's --run, which starts the stepwalk beside it and
// must find its buffer.
class Installed : public Walk {
protected:
	void expect_walks(const std::string &bin)
	{
		EXPECT_EQ(how(run("", { bin + "/stepwalk" })), "exit 0");
		EXPECT_EQ(out, expected_output(7));
		EXPECT_EQ(read_file(practice()), practice_bytes(256));
		end_run();
		EXPECT_EQ(how(run("", { bin + "/stepwalk-inspect", "--run" })), "exit 0") << err;
		for (int i = 1; i <= 7; i++)
			EXPECT_NE(out.find("\nstop " + std::to_string(i) + " of 7: "), std::string::npos)
				<< "stop " << i << "\n" << out;
		EXPECT_NE(out.find("\nbuffer  00000000: 3100"), std::string::npos) << out;
		EXPECT_EQ(read_file(practice()), practice_bytes(256));
	}
};

TEST_F(Installed, PutsProgramsPagesAndSourceInPlace)
{
	std::string prefix = path("prefix");
	Child install;
	install.start(dir, { CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix });
	ASSERT_EQ(how(install.finish()), "exit 0") << install.out << install.err;
	expect_tree(dir, prefix);
	expect_walks(prefix + "/bin");
}

TEST_F(Installed, DebianPackageUnpacksAndWalks)
{
	NEED("dpkg-deb");
	Child cpack;
	cpack.start(dir, { CPACK_COMMAND_PATH, "--config", BUILD_DIR "/CPackConfig.cmake", "-G", "DEB",
			   "-B", path("pkg") });
	ASSERT_EQ(how(cpack.finish()), "exit 0") << cpack.out << cpack.err;
	std::string deb = path("pkg/stepwalk_" STEPWALK_VERSION "_amd64.deb"), root = path("root");
	Child unpack;
	unpack.start(dir, { "dpkg-deb", "-x", deb, root });
	ASSERT_EQ(how(unpack.finish()), "exit 0") << unpack.err;
	expect_tree(dir, root + "/usr");
	expect_walks(root + "/usr/bin");
}

} // namespace
