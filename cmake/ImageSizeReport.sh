#!/usr/bin/env bash
# Prints the size of every UEFI image in a folder, from its section table: code
# (sections holding code), data (initialised and zero-filled data, read-only data
# included), relocations, and the file. Section sizes are their sizes in memory.
# usage: ImageSizeReport.sh READOBJ IMAGE_DIR
set -euo pipefail
readobj=$1 dir=$2
shopt -s nullglob
images=("$dir"/*.efi)
[ ${#images[@]} -gt 0 ] || { echo "no UEFI images in $dir"; exit 0; }

rows=$(for image in "${images[@]}"; do
  "$readobj" --sections "$image" | awk -v name="$(basename "$image" .efi)" \
                                       -v file="$(stat -c %s "$image")" '
    function hex(text,   value, i, digit) {
      value = 0
      for (i = 3; i <= length(text); i++) {
        digit = index("0123456789ABCDEF", toupper(substr(text, i, 1))) - 1
        value = value * 16 + digit
      }
      return value
    }
    /^Format:/ { arch = ($2 == "COFF-i386") ? "IA32" : "X64" }
    /^  Section \{/ { section = ""; size = 0; is_code = 0 }
    /^    Name: / { section = $2 }
    /^    VirtualSize: / { size = hex($2) }
    /IMAGE_SCN_CNT_CODE/ { is_code = 1 }
    /^  \}/ {
      if (section == ".reloc") reloc += size
      else if (is_code) code += size
      else data += size
    }
    END { printf "%-20s %-5s %8d %8d %8d %8d\n", name, arch, code, data, reloc, file }'
done)

echo "UEFI image sizes in bytes (code and data as loaded):"
printf '%-20s %-5s %8s %8s %8s %8s\n' image arch code data reloc file
echo "$rows"
awk '{ c += $3; d += $4; r += $5; f += $6 } END {
  printf "%-20s %-5s %8d %8d %8d %8d\n", "total", "", c, d, r, f }' <<<"$rows"
