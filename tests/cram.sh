#!/bin/sh
# Runs the examples of a text with cram3: each indented "$ " line is run in a
# shell and what it prints is compared with the lines below it.
# Usage: cram.sh FILE DIR...    the DIRs go first on PATH
# Exits 77, for CTest's skip, where cram3 is not installed.
command -v cram3 >/dev/null 2>&1 || {
	echo "cram3 (Debian's python3-cram) is not installed: the examples are not run"
	exit 77
}
file=$1
shift
for dir; do
	PATH=$dir:$PATH
done
# The examples name the user as $USER, which a login sets.
USER=${USER:-$(id -un)}
export PATH USER
# Where it can, it runs in a process namespace of its own, in which the
# examples' walkthroughs are the only ones: "the newest walkthrough of
# yours" is then theirs, even beside another run of these tests.
if [ "$(id -u)" = 0 ] && unshare --pid --fork --mount-proc true 2>/dev/null; then
	exec unshare --pid --fork --mount-proc cram3 "$file"
fi
exec cram3 "$file"
