#!/usr/bin/env bash
# Checks one UEFI image as the firmware loader would see it:
#   machine, PE32/PE32+ magic, subsystem 11 (boot service driver), the entry point
#   symbol at AddressOfEntryPoint (from the link map), relocatable, no imports.
# usage: CheckEfiImage.sh READOBJ IMAGE MAP ENTRY_SYMBOL X64|IA32
set -euo pipefail
readobj=$1 image=$2 map=$3 entry=$4 arch=$5
fail() { echo "FAIL $(basename "$image"): $*" >&2; exit 1; }

headers=$("$readobj" --file-headers --coff-imports --coff-basereloc "$image")
field() { awk -v k="$1:" '$1 == k { print $2; exit }' <<<"$headers"; }

if [ "$arch" = X64 ]; then
  want_machine=IMAGE_FILE_MACHINE_AMD64 want_magic=0x20B
else
  want_machine=IMAGE_FILE_MACHINE_I386 want_magic=0x10B
fi
[ "$(field Machine)" = "$want_machine" ] || fail "machine $(field Machine), want $want_machine"
[ "$(field Magic)" = "$want_magic" ] || fail "magic $(field Magic), want $want_magic"
grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers" \
  || fail "subsystem is not EFI boot service driver (11)"

entry_rva=$(( $(field AddressOfEntryPoint) ))
image_base=$(( $(field ImageBase) ))
# lld-link map: "<sect>:<offset>  <symbol>  <Rva+Base>  <object>"
symbol_va=$(awk -v s="$entry" '$2 == s { print $3; exit }' "$map")
[ -n "$symbol_va" ] || fail "entry symbol $entry not in the link map"
symbol_rva=$(( 16#$symbol_va - image_base ))
[ "$entry_rva" -eq "$symbol_rva" ] \
  || fail "AddressOfEntryPoint $(printf %#x $entry_rva) is not $entry at $(printf %#x $symbol_rva)"

grep -q 'IMAGE_FILE_RELOCS_STRIPPED' <<<"$headers" && fail "base relocations stripped"
grep -q 'IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE' <<<"$headers" || fail "not relocatable"
# lld leaves the table out when nothing needs a fixup (64-bit code that reaches all
# its data RIP-relative); a table that is there must not be empty.
if [ "$(( $(field BaseRelocationTableSize) ))" -gt 0 ]; then
  grep -q 'Entry {' <<<"$(sed -n '/BaseReloc \[/,$p' <<<"$headers")" || fail "empty base relocation table"
fi
[ "$(( $(field ImportTableSize) ))" -eq 0 ] || fail "import table present"
grep -q '^Import {' <<<"$headers" && fail "imports present"

size=$(stat -c %s "$image")
echo "OK $(basename "$image"): $want_machine magic $want_magic entry $entry at $(printf %#x $entry_rva), $size bytes"
