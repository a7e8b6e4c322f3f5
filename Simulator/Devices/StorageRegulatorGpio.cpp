/*
 * Creates the root port first, because both storage functions keep a reference to it and read its
 * bus registers on each decode.
 */
#include "StorageRegulatorGpio.h"

namespace sim {

StorageRegulatorGpio AddStorageRegulatorGpio(Board &B, uint16_t ClassWord0, uint16_t ClassWord1) {
  auto &Port = B.Own<PcieRootPort>();
  B.AddPci(&Port);
  // Braced initializers run left to right, so devices are created in member order; keep both lists
  // aligned.
  return StorageRegulatorGpio{
      Port,
      B.Own<StorageController>(B, Port, ClassWord0, ClassWord1),
      B.Own<SmbusRegulator>(B, SmbusRegulator::Up62Address, 3),
      B.Own<SmbusRegulator>(B, SmbusRegulator::Isl6Address, 1),
      B.Own<SmbusHost>(B),
      B.Own<GpioPorts>(B),
      B.Own<BootScriptSave>(B),
  };
}

} // namespace sim
