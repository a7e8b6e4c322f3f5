/*
 * Embeds the packed volume file whole in read-only data, between two global labels.
 */
#include "PackedVolume.h"

__asm__("  .section .rdata,\"dr\"\n"
        "  .p2align 4\n"
        "  .globl mPackedVolume\n"
        "mPackedVolume:\n"
        "  .incbin \"" TEST_PACKED_VOLUME "\"\n"
        "  .globl mPackedVolumeEnd\n"
        "mPackedVolumeEnd:\n"
        "  .text\n");
