// The walkthrough's buffer, read from its memory: the symbol table of the
// program file (/proc/PID/exe) gives the buffer's address in the program,
// /proc/PID/maps where the program was loaded, and /proc/PID/mem the bytes.
// Reading another process's memory takes the rights to trace it, which the
// system may withhold (Yama's kernel.yama.ptrace_scope); then the snapshot
// says why in one line and shows the rest.
#include "inspect.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct Memory {
	int mem = -1;
	unsigned long long addr = 0;	// the buffer's address in the process
	std::string why;		// when the buffer cannot be read
};

// The program's symbol table is searched up to this size, a program of
// this size being no walkthrough.
static const size_t kMaxTable = 64 << 20;

static bool pread_all(int fd, void *buf, size_t len, off_t at)
{
	return pread(fd, buf, len, at) == (ssize_t)len;
}

// The buffer's address in the program file's terms, and whether the
// program is position-independent: loaded at some base, to be added.
static std::string find_symbol(int exe, unsigned long long &vaddr, unsigned long long &first,
			       bool &pie)
{
	Elf64_Ehdr eh;
	if (!pread_all(exe, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
	    eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
	    eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_shnum > 4096 || eh.e_phnum > 4096)
		return "the program is not a 64-bit ELF file";
	pie = eh.e_type == ET_DYN;

	// The lowest loaded address: a PIE's base is where that lands.
	std::vector<Elf64_Phdr> ph(eh.e_phnum);
	if (!pread_all(exe, ph.data(), ph.size() * sizeof ph[0], eh.e_phoff))
		return "the program's headers cannot be read";
	first = ~0ULL;
	for (auto &h : ph)
		if (h.p_type == PT_LOAD && h.p_vaddr < first)
			first = h.p_vaddr & ~(h.p_align ? h.p_align - 1 : 0);

	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	if (!pread_all(exe, sh.data(), sh.size() * sizeof sh[0], eh.e_shoff))
		return "the program's sections cannot be read";
	for (auto &s : sh) {
		if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_size > kMaxTable ||
		    sh[s.sh_link].sh_size > kMaxTable || s.sh_entsize != sizeof(Elf64_Sym))
			continue;
		std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
		std::string names(sh[s.sh_link].sh_size, '\0');
		if (!pread_all(exe, syms.data(), syms.size() * sizeof syms[0], s.sh_offset) ||
		    !pread_all(exe, &names[0], names.size(), sh[s.sh_link].sh_offset))
			return "the program's symbol table cannot be read";
		for (auto &y : syms) {
			if (y.st_name >= names.size() || ELF64_ST_TYPE(y.st_info) != STT_OBJECT ||
			    y.st_size != kBufferBytes)
				continue;
			// C++ gives a file's static variable the name _ZL6buffer.
			const char *n = names.c_str() + y.st_name;
			if (strcmp(n, "buffer") == 0 || strcmp(n, "_ZL6buffer") == 0) {
				vaddr = y.st_value;
				return "";
			}
		}
		return "the program's symbol table has no buffer";
	}
	return "the program has no symbol table (it was stripped)";
}

// Where the program file was loaded: the start of its mapping at file
// offset 0, known by its device and inode rather than by its name.
static bool load_base(int dir, const struct stat &exe, unsigned long long &base)
{
	int fd = openat(dir, "maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	std::string maps;
	char buf[8192];
	for (ssize_t n; maps.size() < (1 << 20) && (n = read(fd, buf, sizeof buf)) > 0;)
		maps.append(buf, n);
	close(fd);
	size_t at = 0;
	while (at < maps.size()) {
		size_t end = maps.find('\n', at);
		std::string line = maps.substr(at, end - at);
		at = end == std::string::npos ? maps.size() : end + 1;
		unsigned long long start, stop, off, ino;
		unsigned maj, min;
		char perms[8];
		if (sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &start, &stop, perms, &off,
			   &maj, &min, &ino) == 7 &&
		    off == 0 && ino == exe.st_ino && makedev(maj, min) == exe.st_dev) {
			base = start;
			return true;
		}
	}
	return false;
}

static std::string denied(uid_t owner)
{
	std::string scope;
	int fd = open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		char c = 0;
		if (read(fd, &c, 1) == 1)
			scope = c;
		close(fd);
	}
	if (scope == "1")
		return "kernel.yama.ptrace_scope is 1: only its parent may read it; try --run";
	if (scope == "2")
		return "kernel.yama.ptrace_scope is 2: only with CAP_SYS_PTRACE";
	if (scope == "3")
		return "kernel.yama.ptrace_scope is 3: no process may read it";
	if (owner != geteuid())
		return "it is another user's walkthrough";
	return "its memory cannot be read (" + std::string(strerror(EACCES)) + ")";
}

Memory *memory_open(int dir, uid_t owner)
{
	Memory *m = new Memory;
	int exe = openat(dir, "exe", O_RDONLY | O_CLOEXEC);
	struct stat st;
	unsigned long long vaddr = 0, first = 0, base = 0;
	bool pie = false;
	if (exe < 0 || fstat(exe, &st) != 0 || !S_ISREG(st.st_mode)) {
		m->why = "the program file cannot be read";
	} else if (!(m->why = find_symbol(exe, vaddr, first, pie)).empty()) {
	} else if (pie && !load_base(dir, st, base)) {
		m->why = "the program's place in memory is not found";
	} else {
		m->addr = pie ? vaddr - first + base : vaddr;
		m->mem = openat(dir, "mem", O_RDONLY | O_CLOEXEC);
		if (m->mem < 0)
			m->why = errno == EACCES || errno == EPERM ? denied(owner)
								   : std::string(strerror(errno));
	}
	if (exe >= 0)
		close(exe);
	return m;
}

void memory_close(Memory *m)
{
	if (m && m->mem >= 0)
		close(m->mem);
	delete m;
}

void memory_read(Memory *m, Look &look)
{
	look.have_buffer = false;
	look.buffer_at = m->addr;
	look.buffer_why = m->why;
	if (m->mem < 0)
		return;
	look.buffer.resize(kBufferBytes);
	if (pread(m->mem, &look.buffer[0], kBufferBytes, m->addr) == (ssize_t)kBufferBytes) {
		look.have_buffer = true;
		look.buffer_why.clear();
	} else {
		look.buffer.clear();
		look.buffer_why = errno == EACCES || errno == EPERM ? denied(look.uid)
								    : std::string(strerror(errno));
	}
}
