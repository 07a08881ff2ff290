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

TEST_F(Walk, InstallPutsProgramsInBinAndPagesInMan1)
{
	std::string prefix = path("prefix");
	Child install;
	install.start(dir, { CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix });
	ASSERT_EQ(how(install.finish()), "exit 0") << install.out << install.err;
	for (const char *f : { "bin/stepwalk", "bin/stepwalk-inspect" })
		EXPECT_TRUE(executable(prefix + "/" + f)) << f;
	for (const char *f : { "stepwalk.1", "stepwalk-inspect.1" })
		EXPECT_EQ(read_file(prefix + "/share/man/man1/" + f), read_file(MAN_DIR "/" + std::string(f)))
			<< f;

	// The installed program walks through as the built one does.
	EXPECT_EQ(how(run("", { prefix + "/bin/stepwalk" })), "exit 0");
	EXPECT_EQ(out, expected_output(7));
	EXPECT_EQ(read_file(practice()), practice_bytes(256));
}

} // namespace
