#!/usr/bin/env bash
# Runs every command of the documentation: each ```sh block of README.md and docs/*.md,
# as one script, from a folder that looks like the checkout (its entries linked, so what
# the commands write stays out of the sources). A reader types these commands; one that
# no longer works is a fault of the documentation.
#   - ./dev test is what CI runs (.ci/run), and ./dev coverage runs for minutes: both are
#     left out here and named in the output.
#   - A fuzz campaign runs until stopped: here it stops after a few hundred runs.
# ```console blocks are transcripts; the page names the test that replays each.
# usage: DocCommandsTest.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$(realpath "$1") build=$(realpath "$2")
# The commands name build/ and reach the sources from inside it (../../../Tests/...).
if [ "$build" != "$source/build" ]; then
  echo "SKIP: the documentation's commands name $source/build; this build is $build"
  exit 77
fi
work="$build/Tests/Docs/checkout"
rm -rf "$work"
mkdir -p "$work"
for entry in "$source"/* "$source"/.ci; do
  case "$(basename "$entry")" in boardsim-out*) continue ;; esac
  ln -s "$entry" "$work/$(basename "$entry")"
done

# The blocks, one script each: "FILE:LINE" then the block's lines, then a line "```".
blocks() {
  local file
  for file in "$source/README.md" "$source"/docs/*.md; do
    awk -v name="${file#"$source"/}" '
      /^```sh[[:space:]]*$/ { print name ":" NR; inside = 1; next }
      inside && /^```/ { print "```"; inside = 0; next }
      inside { print }' "$file"
  done
}

# What the script runs for one command (continuation lines already joined).
rewrite() {
  local line=$1
  case "$line" in
    "./dev test"*|"./dev coverage"*)
      local command=${line%%#*}
      echo "echo '  not run here: ${command%"${command##*[![:space:]]}"}'"
      ;;
    *-print_final_stats=1*)
      case "$line" in
        *-merge=1*) echo "$line" ;;
        *) echo "${line/-print_final_stats=1/-print_final_stats=1 -runs=300}" ;;
      esac
      ;;
    *) echo "$line" ;;
  esac
}

failures=0 count=0
where="" script="" pending=""
while IFS= read -r line; do
  if [ -z "$where" ]; then
    where=$line script="set -euo pipefail"$'\n' pending=""
    continue
  fi
  if [ "$line" = '```' ]; then
    count=$((count + 1))
    echo "== $where"
    printf '%s' "$script" | sed -n '2,$s/^/  /p'
    if ! (cd "$work" && bash -c "$script") >"$work/block-$count.log" 2>&1; then
      echo "FAIL $where: the block exits non-zero; its output:"
      tail -n 30 "$work/block-$count.log"
      failures=$((failures + 1))
    else
      grep '^  not run here' "$work/block-$count.log" || true
    fi
    where=""
    continue
  fi
  if [[ "$line" == *\\ ]]; then
    pending+="${line%\\} "
    continue
  fi
  line="$pending$line" pending=""
  case "$line" in
    ""|[[:space:]]*"#"*|"#"*) continue ;;
  esac
  script+="$(rewrite "$line")"$'\n'
done < <(blocks)

echo "$count blocks, $failures failing"
[ "$count" -gt 0 ] && [ "$failures" -eq 0 ]
