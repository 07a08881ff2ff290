#!/bin/sh
# Every command of the lab sheet (a "$ " line in its code blocks) stands in
# the answers too, which cram3 runs; so no command of the sheet goes untried.
# Usage: lab.sh SHEET ANSWERS
status=0
grep -E '^ *\$ ' "$1" | sed 's/^ *//' | while IFS= read -r cmd; do
	[ "$cmd" = '$ stepwalk' ] && continue	# the walkthrough itself, at a terminal
	grep -Fxq "  $cmd" "$2" || { echo "not in the answers: $cmd"; exit 1; }
done || status=1
exit $status
