/* stepwalk.cpp

   Takes the practice file "f.txt" in the current directory through the
   file-descriptor calls open, write, lseek, read, ftruncate and close, and
   stops for ENTER before the first call and after each one, so that the file
   (ls -l f.txt, xxd f.txt) and the descriptor (ls -l /proc/PID/fd,
   cat /proc/PID/fdinfo/FD) can be examined from another terminal.

   Usage: stepwalk            (or: strace stepwalk)

   A full run leaves f.txt 256 bytes long: '1' followed by 255 zero bytes.
   A failed call is reported on stderr as "(stepwalk.cpp, LINE): CALL: TEXT"
   and the program exits with status 1.
*/
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The prompt shown at every stop, without a line ending. */
#define PROMPT "     Press ENTER to continue ..."

/* If cond holds, report the failed call with this check's place in the
   source (the file's bare name: the compiler folds the strrchr) and the
   error of that call, and exit with status 1. */
#define fail_and_exit(cond, call) do {					\
	if (cond) {							\
		int e_ = errno;	/* fprintf may change it */		\
		fprintf(stderr, "(%s, %d): ",				\
			strrchr("/" __FILE__, '/') + 1, __LINE__);	\
		errno = e_;						\
		perror(call);						\
		exit(1);						\
	}								\
} while (0)

/* Written out whole, then its first 256 bytes are read back into. */
static char buffer[1024] = "1";		/* '1', then 1023 zero bytes */

/* Show msg and the prompt, then wait until one whole line has been read. */
static void msg_and_wait(const char *msg)
{
	struct pollfd in = { 0, POLLIN, 0 };
	char buf[256];

	puts(msg);
	fwrite(PROMPT, 1, sizeof PROMPT - 1, stdout);
	fflush(stdout);

	/* fgets stops after 255 bytes, so a long line comes in chunks; the
	   line is over at the chunk that ends in '\n'. End of input or a read
	   error ends the wait too: no further line will come. A non-blocking
	   stdin has no line yet, not none: wait until it can be read. */
	for (;;) {
		if (fgets(buf, sizeof buf, stdin) == NULL) {
			if (!ferror(stdin) || errno != EAGAIN)
				return;
			clearerr(stdin);
			poll(&in, 1, -1);	/* no timeout */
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

	/* A closed stdin, stdout or stderr would make f.txt that descriptor,
	   and the prompts or the report would land in it: put /dev/null in
	   its place. open takes the lowest free number, so in order. */
	ret = poll(std, 3, 0);			/* only asks: no wait */
	fail_and_exit(ret < 0, "poll");
	for (i = 0; i < 3; i++) {
		if (std[i].revents & POLLNVAL) {
			fd = open("/dev/null", O_RDWR);
			fail_and_exit(fd < 0, "open");
		}
	}

	msg_and_wait("started program");

	fd = open("f.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);	/* rw-r--r-- */
	fail_and_exit(fd < 0, "open");
	msg_and_wait("opened f.txt");

	n = write(fd, buffer, sizeof buffer);
	fail_and_exit(n < 0, "write");
	msg_and_wait("written 1024 bytes");

	n = lseek(fd, -512, SEEK_CUR);
	fail_and_exit(n < 0, "lseek");
	msg_and_wait("went backwards 512 bytes");

	n = read(fd, buffer, 256);
	fail_and_exit(n < 0, "read");
	msg_and_wait("read 256 bytes");

	ret = ftruncate(fd, 256);
	fail_and_exit(ret < 0, "ftruncate");
	msg_and_wait("truncated file to 256 bytes");

	ret = close(fd);
	fail_and_exit(ret < 0, "close");
	msg_and_wait("closed files");

	return 0;
}
