/* plain.c: the walkthrough's calls in plain C, a yardstick for bench/cost
   and not part of the product. It makes the same system calls as stepwalk,
   in the same order, with the same checks, so that the two cost the same
   but for what C++ adds. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PROMPT "     Press ENTER to continue ..."

#define check(cond, call) do {						\
	if (cond) {							\
		int e_ = errno;						\
		fprintf(stderr, "(%s, %d): ", "plain.c", __LINE__);	\
		errno = e_;						\
		perror(call);						\
		exit(1);						\
	}								\
} while (0)

static char buffer[1024] = "1";

static void msg_and_wait(const char *msg)
{
	struct pollfd in = { 0, POLLIN, 0 };
	char buf[256];

	puts(msg);
	fwrite(PROMPT, 1, sizeof PROMPT - 1, stdout);
	fflush(stdout);
	for (;;) {
		if (fgets(buf, sizeof buf, stdin) == NULL) {
			if (!ferror(stdin) || errno != EAGAIN)
				return;
			clearerr(stdin);
			poll(&in, 1, -1);
			continue;
		}
		size_t len = strlen(buf);
		if (len > 0 && buf[len - 1] == '\n')
			return;
	}
}

int main(void)
{
	struct pollfd std[3] = { { 0, 0, 0 }, { 1, 0, 0 }, { 2, 0, 0 } };
	int fd, ret, i;
	ssize_t n;

	ret = poll(std, 3, 0);
	check(ret < 0, "poll");
	for (i = 0; i < 3; i++) {
		if (std[i].revents & POLLNVAL) {
			fd = open("/dev/null", O_RDWR);
			check(fd < 0, "open");
		}
	}
	msg_and_wait("started program");
	fd = open("f.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
	check(fd < 0, "open");
	msg_and_wait("opened f.txt");
	n = write(fd, buffer, sizeof buffer);
	check(n < 0, "write");
	msg_and_wait("written 1024 bytes");
	n = lseek(fd, -512, SEEK_CUR);
	check(n < 0, "lseek");
	msg_and_wait("went backwards 512 bytes");
	n = read(fd, buffer, 256);
	check(n < 0, "read");
	msg_and_wait("read 256 bytes");
	ret = ftruncate(fd, 256);
	check(ret < 0, "ftruncate");
	msg_and_wait("truncated file to 256 bytes");
	ret = close(fd);
	check(ret < 0, "close");
	msg_and_wait("closed files");
	return 0;
}
