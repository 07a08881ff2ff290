// A Look as text: which stop it is, what changed, why, the descriptor, the
// file and its bytes, the buffer, and a picture of offset against length.
// Every line fits 80 columns; the default snapshot fits 16 lines.
#include "inspect.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

const size_t kColumns = 80;

// What a full walkthrough leaves at each stop: the descriptor open or not,
// its offset, the file's length, and the buffer's first byte.
struct Row {
	const char *label;
	bool open;
	long long pos, size;
	char buf0;
};

const Row kRows[8] = {
	{ "", false, 0, 0, 0 },
	{ "started; nothing opened yet", false, 0, -1, '1' },
	{ "after open(\"f.txt\", O_RDWR|O_CREAT|O_TRUNC, 0644)", true, 0, 0, '1' },
	{ "after write(fd, buffer, 1024)", true, 1024, 1024, '1' },
	{ "after lseek(fd, -512, SEEK_CUR)", true, 512, 1024, '1' },
	{ "after read(fd, buffer, 256)", true, 768, 1024, 0 },
	{ "after ftruncate(fd, 256)", true, 768, 256, 0 },
	{ "after close(fd)", false, 0, 256, 0 },
};

// One sentence of why, at the stops where learners ask.
const char *const kWhy[8][2] = {
	{}, {},
	{ "why: O_CREAT and O_TRUNC act only during the open: fdinfo never shows them" },
	{}, {},
	{ "why: the read replaced the '1' in memory, in buffer, but not in the file" },
	{ "why: the offset stays at 768 because it belongs to the open file, not to",
	  "     the file's length: a read here would return 0, a write leave a hole" },
	{},
};

// Shortens a line that would run past the last column. It counts UTF-8
// characters, which escape() leaves as the only bytes above 0x7f.
std::string fit(std::string s)
{
	size_t chars = 0, at = 0, cut = 0;
	for (; at < s.size(); at++) {
		if (((unsigned char)s[at] & 0xc0) == 0x80)
			continue;
		if (chars == kColumns - 3)
			cut = at;
		if (++chars > kColumns)
			return s.substr(0, cut) + "...";
	}
	return s;
}

std::string num(long long n)
{
	return std::to_string(n);
}

// A byte as the change line names it: '1' if it prints, else its value.
std::string byte(char c)
{
	if (c > 0x20 && c < 0x7f)
		return std::string("'") + c + "'";
	return num((unsigned char)c);
}

// xxd -a: 16 bytes a line, and a '*' for the second and later of a run of
// lines of zero bytes, but for the last line. `label` heads the first line.
void hex(std::string &out, const std::string &label, const std::string &b, long long total)
{
	std::string pad(label.size(), ' ');
	bool prev_zero = false, starred = false;
	int lines = 0;
	for (size_t at = 0; at < b.size(); at += 16) {
		size_t n = b.size() - at < 16 ? b.size() - at : 16;
		bool zero = b.compare(at, n, std::string(n, '\0')) == 0;
		bool last = at + 16 >= b.size();
		if (zero && prev_zero && !last) {
			if (!starred)
				out += pad + "*\n";
			starred = true;
			continue;
		}
		prev_zero = zero;
		starred = false;
		char line[96];
		int k = snprintf(line, sizeof line, "%08zx:", at);
		for (size_t i = 0; i < 16; i++) {
			if (i % 2 == 0)
				line[k++] = ' ';
			if (i < n)
				k += snprintf(line + k, sizeof line - k, "%02x", (unsigned char)b[at + i]);
			else
				k += snprintf(line + k, sizeof line - k, "  ");
		}
		k += snprintf(line + k, sizeof line - k, "  ");
		for (size_t i = 0; i < n; i++) {
			unsigned char c = b[at + i];
			line[k++] = c >= 0x20 && c < 0x7f ? c : '.';
		}
		line[k] = '\0';
		out += (lines++ ? pad : label) + line + "\n";
	}
	if ((long long)b.size() < total)
		out += pad + "(the first " + num(b.size()) + " of " + num(total) + " bytes)\n";
}

// The offset against the file's length, to scale, in one line.
std::string picture(long long len, long long off)
{
	const long long width = 30;
	long long max = len > off ? len : off;
	if (max <= 0)
		max = 1;
	long long l = len * width / max, o = off * width / max;
	if (len > 0 && l == 0)
		l = 1;
	std::string s = "0 |";
	if (off < len) {
		if (o >= l)
			o = l - 1;
		s += std::string(o, '=') + "^" + std::string(l - o - 1, '=') + "|";
		return s + " offset " + num(off) + " < length " + num(len);
	}
	if (off == len)
		return s + std::string(l, '=') + "|^ offset " + num(off) + " = length " + num(len) +
		       ": at the end";
	if (o <= l)
		o = l + 1;
	return s + std::string(l, '=') + "|" + std::string(o - l - 1, '.') + "^ offset " + num(off) +
	       " > length " + num(len) + ": past the end";
}

// The look that the stop before this one leaves, by the table: what the
// change line compares with when no look was shown before.
Look before(const Look &l, int stop)
{
	Look p = l;
	const Row &r = kRows[stop - 1];
	p.fd = r.open ? (l.fd >= 0 ? l.fd : 3) : -1;
	p.pos = r.pos;
	if (r.size < 0)
		p.file = File();
	else
		p.file.size = r.size;
	if (p.buffer.size() == kBufferBytes)
		p.buffer[0] = r.buf0;
	return p;
}

std::string changes(const Look &l, const Look &p)
{
	std::vector<std::string> c;
	if (p.fd < 0 && l.fd >= 0)
		c.push_back("fd " + num(l.fd) + " opened");
	if (p.fd >= 0 && l.fd < 0)
		c.push_back("fd " + num(p.fd) + " closed");
	if (p.fd >= 0 && l.fd >= 0 && p.pos != l.pos)
		c.push_back("offset " + num(p.pos) + " -> " + num(l.pos));
	if (!p.file.seen && l.file.seen)
		c.push_back("length " + num(l.file.size));
	else if (p.file.seen && !l.file.seen)
		c.push_back("f.txt gone");
	else if (p.file.seen && p.file.size != l.file.size)
		c.push_back("length " + num(p.file.size) + " -> " + num(l.file.size));
	if (p.have_buffer && l.have_buffer)
		for (size_t i = 0; i < l.buffer.size(); i++)
			if (i < p.buffer.size() && p.buffer[i] != l.buffer[i]) {
				c.push_back("buffer byte " + num(i) + " " + byte(p.buffer[i]) + " -> " +
					    byte(l.buffer[i]));
				break;
			}
	std::string s = "changed: ";
	for (size_t i = 0; i < c.size(); i++)
		s += (i ? "; " : "") + c[i];
	return c.empty() ? s + "nothing" : s;
}

// "$ command", each word quoted as needed, above the part that it shows.
void command(std::string &out, const Options &opt, std::vector<std::string> words)
{
	if (!opt.commands)
		return;
	std::string s = "$";
	for (auto &w : words)
		s += " " + shell_quote(w);
	out += s + "\n";
}

// The lines drawn with box-drawing characters, or with ASCII.
struct Glyphs {
	const char *h, *v, *tl, *tr, *bl, *br, *tee, *arrow, *mark, *cross, *fresh;
};
const Glyphs kUtf8 = { "\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518",
		       "\u251c", "\u25b6", "\u25c0", "\u2715", "\u2550" };
const Glyphs kAscii = { "-", "|", "+", "+", "+", "+", "+", ">", "<", "x", "=" };

size_t cols(const std::string &s)
{
	size_t n = 0;
	for (unsigned char c : s)
		n += (c & 0xc0) != 0x80;
	return n;
}

// `s` cut or padded with `fill` to `w` columns.
std::string pad(std::string s, size_t w, const char *fill = " ")
{
	if (cols(s) > w) {
		size_t keep = 0, n = 0;
		while (keep < s.size() && n < w - 1)
			if (((unsigned char)s[++keep] & 0xc0) != 0x80)
				n++;
		s = s.substr(0, keep) + "~";
	}
	for (size_t n = cols(s); n < w; n++)
		s += fill;
	return s;
}

// A box's top or bottom border, `w` columns wide, with a title in it.
std::string border(const Glyphs &g, bool top, const std::string &title, size_t w)
{
	std::string t = title.empty() ? "" : " " + title + " ";
	return std::string(top ? g.tl : g.bl) + pad(t, w - 2, g.h) + (top ? g.tr : g.br);
}

// A box's middle line; `out` is its right side: "├" where an arrow leaves.
std::string middle(const Glyphs &g, const std::string &text, size_t w, const char *out)
{
	return std::string(g.v) + pad(" " + text, w - 2) + out;
}

} // namespace

// The three tables of the textbook, side by side: each process's
// descriptor, its open file description with offset and flags, and the
// inode that they all point to, with its length, mode and names. With
// `prev`, what the last call changed is marked.
std::string tables(const Look &l, const Look *prev, bool utf8)
{
	const Glyphs &g = utf8 ? kUtf8 : kAscii;
	const size_t w1 = 16, w2 = 36, w3 = 22, arrow = 3;
	const std::string gap(arrow, ' '), blank1(w1, ' '), blank2(w2, ' ');
	const File &f = l.file;
	std::string mark = std::string(" ") + g.mark;
	bool moved = prev && prev->fd >= 0 && l.fd >= 0 && prev->pos != l.pos;
	bool resized = prev && prev->file.seen && f.seen && prev->file.size != f.size;
	bool opened = prev && prev->fd < 0 && l.fd >= 0;
	bool closed = prev && prev->fd >= 0 && l.fd < 0;

	// One row of three lines for each description: the walkthrough's
	// first, then the other processes'.
	struct Desc {
		pid_t pid;
		std::string comm;
		int fd;
		long long pos;
		unsigned flags;
		bool mine;
	};
	std::vector<Desc> rows;
	if (l.fd >= 0)
		rows.push_back({ l.pid, "stepwalk", l.fd, l.pos, l.flags, true });
	for (auto &h : l.others)
		rows.push_back({ h.pid, escape(h.comm), h.fd, h.pos, h.flags, false });

	std::vector<std::string> left;
	if (rows.empty()) {
		left.push_back(border(g, true, "pid " + num(l.pid), w1) + gap + blank2);
		std::string cross = closed ? std::string(g.h) + g.cross + " " : gap;
		left.push_back(middle(g, closed ? "fd " + num(prev->fd) + " closed" : "no fd open",
				      w1, g.v) + cross + blank2);
		left.push_back(border(g, false, "stepwalk", w1) + gap + blank2);
	}
	for (auto &r : rows) {
		std::string a = r.mine && opened ? std::string(g.fresh) + g.fresh + g.arrow
						: std::string(g.h) + g.h + g.arrow;
		std::string d = "offset " + num(r.pos) + (r.mine && moved ? mark : "") + ", " +
				decode_flags(r.flags);
		left.push_back(border(g, true, "pid " + num(r.pid), w1) + gap +
			       border(g, true, "open file description", w2));
		left.push_back(middle(g, "fd " + num(r.fd), w1, g.tee) + a + middle(g, d, w2, g.tee));
		left.push_back(border(g, false, r.comm, w1) + gap + border(g, false, "", w2));
	}

	// The inode's box spans all the rows; an arrow enters it at each.
	std::vector<std::string> right(left.size());
	if (!f.seen) {
		right[1] = gap + "f.txt does not exist";
	} else {
		std::string name = "f.txt";
		if (l.fd >= 0 && l.name == Name::Deleted)
			name = "no name: deleted";
		else if (l.fd >= 0 && l.name == Name::Renamed)
			name = escape(l.target.substr(l.target.rfind('/') + 1));
		if (f.links > 1)
			name += " +" + num(f.links - 1);
		char mode[8];
		snprintf(mode, sizeof mode, "%04o", (unsigned)(f.mode & 07777));
		std::string len = num(f.size) + " bytes" + (resized ? mark : "") + ", " + mode;
		for (size_t i = 0; i < right.size(); i++) {
			bool in = !rows.empty() && i % 3 == 1;
			std::string a = in ? std::string(g.h) + g.h + g.arrow : gap;
			if (i == 0)
				right[i] = gap + border(g, true, "inode " + num(f.ino), w3);
			else if (i + 1 == right.size())
				right[i] = gap + border(g, false, name, w3);
			else
				right[i] = a + middle(g, i == 1 ? len : "", w3, g.v);
		}
	}
	std::string s;
	for (size_t i = 0; i < left.size(); i++) {
		std::string line = left[i] + right[i];
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		s += line + "\n";
	}
	return s;
}

int stop_of(const Look &l)
{
	if (l.fd < 0)
		// Only the first stop's announcement has been written.
		return l.syscw <= 2 ? 1 : 7;
	if (!l.file.seen || !S_ISREG(l.file.mode))
		return 0;
	for (int s = 2; s <= 6; s++)
		if (l.pos == kRows[s].pos && l.file.size == kRows[s].size)
			return s;
	return 0;
}

std::string render(const Look &l, const Look *prev, const Options &opt)
{
	std::string out, p = "/proc/" + num(l.pid), fdp = p + "/fd/" + num(l.fd);
	int stop = stop_of(l);
	out += fit("process " + num(l.pid) + " in " + escape(l.cwd)) + "\n";
	if (stop) {
		out += "stop " + num(stop) + " of 7: " + kRows[stop].label + "\n";
	} else {
		out += fit("no stop of the walkthrough: offset " + num(l.pos) + " and length " +
			   num(l.file.size) + " are in no row") + "\n";
	}
	if (prev)
		out += fit(changes(l, *prev)) + "\n";
	else if (stop > 1)
		out += fit(changes(l, before(l, stop))) + "\n";
	if (stop)
		for (const char *w : kWhy[stop])
			if (w)
				out += std::string(w) + "\n";

	std::string by = l.fd >= 0 ? fdp : p + "/cwd/f.txt";
	const File &f = l.file;
	if (l.fd >= 0)
		command(out, opt, { "cat", p + "/fdinfo/" + num(l.fd) });
	else
		command(out, opt, { "ls", "-l", p + "/fd" });
	if (f.seen) {
		command(out, opt, { "stat", "-L", "-c", "%s bytes, mode %a, inode %i, %h names", by });
		if (l.fd >= 0)
			command(out, opt, { "readlink", fdp });
	}
	out += tables(l, prev, opt.utf8);
	if (f.seen && !f.read)
		out += fit("f.txt: " + (l.link.empty() || l.fd >= 0 ? f.why
					: "a symbolic link to " + escape(l.link) + ": not followed")) + "\n";
	if (l.fd >= 0 && l.name == Name::Other)
		out += fit("name: f.txt is another file now; fd " + num(l.fd) + " has the old one") + "\n";
	else if (l.fd >= 0 && !l.link.empty())
		out += fit("name: f.txt is a symbolic link to " + escape(l.link)) + "\n";
	if (f.read && !f.bytes.empty()) {
		command(out, opt, { "xxd", "-a", "-l", num(kFileBytes), by });
		hex(out, "bytes   ", f.bytes, f.size);
	}

	if (l.have_buffer) {
		char at[24];
		snprintf(at, sizeof at, "0x%llx", l.buffer_at);
		command(out, opt, { "xxd", "-a", "-l", num(kBufferBytes), "-s", at, p + "/mem" });
		hex(out, "buffer  ", l.buffer, l.buffer.size());
	} else {
		out += fit("buffer  not shown: " + l.buffer_why) + "\n";
	}

	if (l.fd >= 0 && f.seen && S_ISREG(f.mode))
		out += picture(f.size, l.pos) + "\n";
	return out;
}

std::string decode_flags(unsigned flags)
{
	// The kernel's values on x86-64, as fdinfo shows them: glibc defines
	// O_LARGEFILE as 0 there, so its own constants would miss that bit.
	static const struct {
		unsigned bit;
		const char *name;
	} kFlags[] = {
		{ 02000, "O_APPEND" }, { 04000, "O_NONBLOCK" }, { 010000, "O_DSYNC" },
		{ 020000, "O_ASYNC" }, { 040000, "O_DIRECT" }, { 0100000, "O_LARGEFILE" },
		{ 0200000, "O_DIRECTORY" }, { 0400000, "O_NOFOLLOW" }, { 01000000, "O_NOATIME" },
		{ 02000000, "O_CLOEXEC" }, { 04000000, "O_SYNC" }, { 010000000, "O_PATH" },
		{ 020000000, "O_TMPFILE" },
	};
	static const char *const kAccess[] = { "O_RDONLY", "O_WRONLY", "O_RDWR", "O_ACCMODE" };
	std::string s = kAccess[flags & 3];
	unsigned left = flags & ~3u;
	for (auto &f : kFlags)
		if ((left & f.bit) == f.bit) {
			s += std::string("|") + f.name;
			left &= ~f.bit;
		}
	if (left) {
		char rest[16];
		snprintf(rest, sizeof rest, "|0%o", left);
		s += rest;
	}
	return s;
}

std::string escape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = s[i];
		// The length of a well-formed UTF-8 sequence here, or 0.
		size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
		for (size_t k = 1; k < n; k++)
			if (i + k >= s.size() || ((unsigned char)s[i + k] & 0xc0) != 0x80)
				n = 0;
		// C1 controls, U+0080 to U+009F, act on terminals too.
		if (n == 2 && c == 0xc2 && (unsigned char)s[i + 1] < 0xa0)
			n = 0;
		if (c == '\\') {
			out += "\\\\";
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (n == 0 || c < 0x20 || c == 0x7f) {
			char e[8];
			snprintf(e, sizeof e, "\\x%02x", c);
			out += e;
		} else {
			out.append(s, i, n);
			i += n - 1;
		}
	}
	return out;
}

std::string shell_quote(const std::string &s)
{
	bool plain = !s.empty();
	for (char c : s)
		if (!isalnum((unsigned char)c) && !strchr("/._-+=:,%", c))
			plain = false;
	if (plain)
		return s;
	std::string out = "'";
	for (char c : s)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}
