// The module volume fvpack packed from the built images and the logo, linked into a
// test application whole (TEST_PACKED_VOLUME names the file at build time).
#pragma once

#include "../../../Library/FirmwareServices/Uefi.h"

extern "C" const UINT8 mPackedVolume[];
extern "C" const UINT8 mPackedVolumeEnd[];
