#!/usr/bin/env bash
# Checks one UEFI image as the firmware loader would see it:
#   machine, PE32/PE32+ magic, subsystem 11 (boot service driver), the entry point
#   symbol at AddressOfEntryPoint (from the link map), relocatable, no imports, no
#   link time stamp; and for an SMM image, no instruction that touches a register beyond the general ones;
#   for a 32-bit image, the long-mode entry and the 64-bit division helpers only when
#   the module's own code calls them.
# usage: CheckEfiImage.sh READOBJ IMAGE MAP ENTRY_SYMBOL X64|IA32
#                         [PEI|DXE|SMM OBJDUMP NM "MODULE_OBJECT;..."]
set -euo pipefail
readobj=$1 image=$2 map=$3 entry=$4 arch=$5 phase=${6:-} objdump=${7:-} nm=${8:-}
objects=${9:-}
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

# Byte-reproducible: the header carries no link time.
grep -q 'TimeDateStamp: .*(0x0)$' <<<"$headers" \
  || fail "TimeDateStamp $(grep -m1 TimeDateStamp <<<"$headers" | sed 's/.*(//; s/)//') is not 0"
grep -q 'IMAGE_FILE_RELOCS_STRIPPED' <<<"$headers" && fail "base relocations stripped"
grep -q 'IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE' <<<"$headers" || fail "not relocatable"
# lld leaves the table out when nothing needs a fixup (64-bit code that reaches all
# its data RIP-relative); a table that is there must not be empty.
if [ "$(( $(field BaseRelocationTableSize) ))" -gt 0 ]; then
  grep -q 'Entry {' <<<"$(sed -n '/BaseReloc \[/,$p' <<<"$headers")" || fail "empty base relocation table"
fi
[ "$(( $(field ImportTableSize) ))" -eq 0 ] || fail "import table present"
grep -q '^Import {' <<<"$headers" && fail "imports present"

# An SMI handler interrupts code whose SSE (and x87/MMX) registers no SMM core saves,
# and the processor enters SMM with SSE off: one such instruction in an SMM image
# corrupts the interrupted code or faults.
if [ "$phase" = SMM ]; then
  [ -n "$objdump" ] || fail "SMM image check needs llvm-objdump"
  code=$("$objdump" -d --no-show-raw-insn "$image") || fail "cannot disassemble"
  vector=$(grep -E '%([xyz]?mm[0-9]+|st\b|st\()|mxcsr|fxsave|fxrstor|xsave|xrstor' <<<"$code" || true)
  if [ -n "$vector" ]; then
    head -n 5 <<<"$vector" >&2
    fail "SMM image uses SSE/x87/MMX registers: $(wc -l <<<"$vector") instruction(s)"
  fi
fi

# Library routines the 32-bit build alone has; each group comes into an image whole.
if [ "$arch" = IA32 ] && [ -n "$nm" ]; then
  IFS=';' read -r -a module_objects <<<"$objects"
  [ ${#module_objects[@]} -gt 0 ] || fail "no module objects given"
  wanted=$("$nm" --undefined-only --format=just-symbols "${module_objects[@]}" 2>/dev/null | sort -u)
  linked=$(awk '{ print $2 }' "$map" | sort -u)
  for group in "_EnterLongModeAndCall" "__aulldiv __aullrem __alldiv __allrem"; do
    in_image="" called=""
    for symbol in $group; do
      grep -qxF "$symbol" <<<"$linked" && in_image=$symbol
      grep -qxF "$symbol" <<<"$wanted" && called=$symbol
    done
    [ -z "$in_image" ] || [ -n "$called" ] \
      || fail "holds $in_image, which nothing in the module calls"
  done
fi

size=$(stat -c %s "$image")
echo "OK $(basename "$image"): $want_machine magic $want_magic entry $entry at $(printf %#x $entry_rva), $size bytes"
