// Random input against the rule by which a stop reads its line: fgets takes
// chunks of at most 255 bytes that end after the first line feed, and a stop
// ends at the chunk whose text, up to any NUL byte, is not empty and ends in
// a line feed.
#include "harness.h"

#include <iostream>
#include <random>

namespace {

// How many stops `in` ends when it is all the input there is so far.
int stops_ended(const std::string &in)
{
	size_t at = 0;
	int n = 0;
	for (;;) {
		size_t nl = in.find('\n', at), end;
		if (nl != std::string::npos && nl - at < 255)
			end = nl + 1;
		else if (in.size() - at >= 255)
			end = at + 255;
		else
			return n;	// the chunk is still being read
		std::string text = in.substr(at, end - at);
		text = text.substr(0, text.find('\0'));
		if (!text.empty() && text.back() == '\n')
			n++;
		at = end;
	}
}

std::string random_input(std::mt19937 &rng)
{
	static const size_t lengths[] = { 0, 1, 2, 253, 254, 255, 256, 257, 509, 510, 511, 2999 };
	static const char bytes[] = { 'a', 'a', 'a', 'a', ' ', '\t', '\r', '\0', '\x80', '\xff' };
	std::uniform_int_distribution<int> pieces(1, 5), pick(0, 11), byte(0, sizeof bytes - 1),
		coin(0, 3), jitter(0, 400);
	std::string s;
	for (int i = pieces(rng); i > 0; i--) {
		int k = pick(rng);
		size_t len = lengths[k] == 2999 ? 1000 + 5 * jitter(rng) : lengths[k];
		for (size_t j = 0; j < len; j++)
			s += bytes[byte(rng)];
		if (coin(rng) != 0)	// most pieces end their line
			s += '\n';
	}
	return s;
}

TEST_F(Walk, RandomInputEndsAsManyStopsAsTheLineRuleSays)
{
	const unsigned seed = 20261222;
	const int cases = 120;
	std::cout << "seed " << seed << ", " << cases << " cases\n";
	RecordProperty("seed", seed);
	std::mt19937 rng(seed);
	for (int c = 0; c < cases; c++) {
		std::string in = random_input(rng);
		int ends = stops_ended(in);
		SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(c) + ": " +
			     std::to_string(in.size()) + " bytes, " + std::to_string(ends) + " stops ended");
		start();
		ASSERT_TRUE(stop(1));
		enter(in);
		if (ends < 7) {
			// Still waiting at a stop; stdin is open, so nothing else ends it.
			ASSERT_TRUE(settle()) << how(finish());
			EXPECT_EQ(out, expected_output(1 + ends)) << "stops shown";
		}
		EXPECT_EQ(how(finish()), "exit 0");
		EXPECT_EQ(out, expected_output(7));
		EXPECT_EQ(read_file(practice()), practice_bytes(256));
		end_run();
		if (HasFailure())
			break;
	}
}

} // namespace
