// Reads a PI firmware volume (firmware file system 2, as fvpack lays it out and as
// flash holds it) into a simulated firmware volume protocol instance, so the board
// serves its files and sections out of a real volume image.
#pragma once

#include "AnimationDevices.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Adds every file of Volume (pad files and free space skipped) with its sections to
// Fv. Returns false with a reason in Error when the volume is malformed; nothing is
// read outside Volume whatever its contents.
bool AddFilesFromVolume(FirmwareVolume &Fv, const std::vector<uint8_t> &Volume, std::string &Error);

} // namespace sim
