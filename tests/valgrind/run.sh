#!/usr/bin/env bash
# xlsheet under valgrind on one end-to-end sheet that calls every worksheet function: no memory error,
# no leak (definite, indirect or possible), the host's ledger clean at exit (--strict), and the cells
# as expected (but for the two queue counts, which depend on how far the line has got). Blocks that
# live as long as the process (the platform's tables, made once and never freed so that late users
# still find them) are "still reachable" and no error. Exits 77, skipped, when valgrind is missing.
set -u
xlsheet=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
valgrind --error-exitcode=101 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible --log-file=valgrind.log \
  "$xlsheet" --strict "$here/roundtrip.sheet" >cells.txt 2>boxes.txt
status=$?
if [ "$status" -ne 0 ]; then
  echo "xlsheet under valgrind exited with $status (101: valgrind found errors, 3: the ledger was not clean)"
  cat valgrind.log boxes.txt
  exit 1
fi
if ! grep -vE '^A1[24]: ' cells.txt | diff -u "$here/roundtrip.expected" -; then
  echo "the sheet did not calculate as expected"
  exit 1
fi
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' valgrind.log
