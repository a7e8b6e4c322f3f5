#include "SimulationParts.h"

namespace boardsim {

namespace {

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID_VALUE;

constexpr uint8_t kOldNvramByte = 0x5A; // what the NVRAM area held before any erase

EFI_GUID ToEfiGuid(const fwdesc::Guid &G) {
  EFI_GUID Out;
  std::memcpy(&Out, G.data(), sizeof Out);
  return Out;
}

sim::FlashMaker MakerOf(const std::string &Part) {
  static const std::pair<const char *, sim::FlashMaker> Makers[] = {
      {"st", sim::FlashMaker::St},           {"spansion", sim::FlashMaker::Spansion},
      {"pmc", sim::FlashMaker::Pmc},         {"sst", sim::FlashMaker::Sst},
      {"macronix", sim::FlashMaker::Macronix}, {"winbond", sim::FlashMaker::Winbond}};
  for (const auto &[Name, Maker] : Makers) {
    if (Part == Name) {
      return Maker;
    }
  }
  return sim::FlashMaker::Unknown;
}

// Where this build's UEFI image of Module is.
std::string EfiImagePath(const std::string &Module) {
#ifdef FW_HAVE_EMULATOR
  return emu::EfiRunner::ImagePath(Module);
#else
  throw std::runtime_error("this build has no emulator to run the .efi images on "
                           "(Debian's libunicorn-dev; ./dev boot installs it)");
#endif
}

} // namespace

// ---------------------------------------------------------------------------
// The firmware: what lies in flash and what each phase dispatches

// The host images: the board's descriptions give the files in volume order with
// their dependency expressions, so both kinds of boot dispatch alike. The flash part
// holds old contents everywhere, so an erase (and only where it happens) shows.
void Simulation::LoadFirmware() {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  std::fill(Flash.Bytes().begin(), Flash.Bytes().end(), kOldNvramByte);
  if (O.EfiImages) {
    LoadFlashImage();
  } else {
    for (const fwdesc::Module &Module : Desc.Modules) {
      Devices::ModuleFile F{{Module.Name, ToEfiGuid(Module.FileGuid), Module.Depex},
                            Module.EntryPoint,
                            sim::ImageLoader::ImagePath(Module.Name)};
      (Module.Type == fwdesc::ModuleType::Peim ? Dev->PeiFiles : Dev->DxeFiles).push_back(std::move(F));
    }
  }
  Dev->FlashBefore = Flash.Bytes();
}

// The shipping images: the flash image goes into the board's part whole; the board
// has run before, so its NVRAM area holds old variables (the same old contents as a
// host boot's). The cores find the modules by walking the module volume where the
// board keeps it, under a PI core's volume rules (FirmwareVolumeImage.h): a file that
// fails its checksums ends the walk and makes the DXE phase refuse the volume. A module
// is known by its file GUID through the board's descriptions; its user-interface name
// is only shown.
void Simulation::LoadFlashImage() {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  std::string Path = O.FlashImage.empty() ? DefaultFlashImage() : O.FlashImage;
  std::vector<uint8_t> Image = ReadFile(Path);
  if (Image.size() != Flash.Bytes().size()) {
    throw std::runtime_error("flash image " + Path + " holds " + std::to_string(Image.size()) +
                             " bytes; the board's flash part holds " + std::to_string(Flash.Bytes().size()));
  }
  if (Desc.VolumeOffset + Desc.VolumeSize > Image.size() || Desc.NvramOffset + Desc.NvramSize > Image.size()) {
    throw std::runtime_error("the board's description places its areas outside its flash part");
  }
  std::copy(Image.begin(), Image.end(), Flash.Bytes().begin());
  std::fill_n(Flash.Bytes().begin() + (std::ptrdiff_t)Desc.NvramOffset, Desc.NvramSize, kOldNvramByte);
  Dev->FromFlash = true;
  M.FlashImage = Path;

  std::span<const uint8_t> Volume(Flash.Bytes().data() + Desc.VolumeOffset, Desc.VolumeSize);
  Dev->FlashVolume = sim::ParseVolume(Volume, Desc.VolumeOffset);
  const sim::ParsedVolume &Parsed = Dev->FlashVolume;
  M.FlashProblems = Parsed.Problems;
  const uint64_t VolumeBase = Flash.WindowBase() + Desc.VolumeOffset;
  auto Line = [&](const sim::VolumeFile &File, const std::string &What) {
    M.FlashProblems.push_back("flash offset " + Hex(Desc.VolumeOffset + File.Offset) + ": " + What);
  };
  std::set<std::string> Found;
  for (const sim::VolumeFile &File : Parsed.Files) {
    bool Peim = File.Type == sim::kFvFileTypePeim;
    if (!Peim && File.Type != sim::kFvFileTypeDriver && File.Type != sim::kFvFileTypeCombinedSmmDxe) {
      continue; // not a module: the logo, raw data
    }
    fwdesc::Guid Name;
    std::memcpy(Name.data(), &File.Name, sizeof File.Name);
    const fwdesc::Module *Known = Desc.FindByGuid(Name);
    std::string Module = Known ? Known->Name : GuidName(File.Name);
    std::string Shown = Module + (!File.UiName.empty() && File.UiName != Module ? " (\"" + File.UiName + "\")" : "");
    if (Known) {
      Found.insert(Known->Name);
    }
    // A DXE core reads a file by its name, so a second file of one name brings the
    // first one's image and dependency again; a PEI core runs each file it walks.
    const sim::VolumeFile &Source = !Peim && File.SameNameAs ? Parsed.Files[*File.SameNameAs] : File;
    if (!Peim && Parsed.Corrupted()) {
      continue; // the DXE phase has no such volume
    }
    const sim::VolumeSection *Image = Source.First(sim::kFvSectionPe32);
    if (Image == nullptr) {
      Line(File, Shown + (Source.First(sim::kFvSectionTe) ? ": a TE image, which this core does not load"
                                                          : ": no PE32 section") + "; file skipped");
      continue;
    }
    // This board's DXE and SMM cores run 64-bit code. A PEIM's machine type is the PEI
    // core's to check as it walks the volume (its refusal names the PEIM in PEI).
    std::optional<uint16_t> Machine = sim::PeMachine(Volume.subspan(Image->Offset, Image->Size));
    if (!Peim && Machine != sim::kPeMachineX64) {
      Line(File, Shown + ": " + (Machine ? "machine type " + Hex(*Machine) : std::string("not a PE image")) +
                     ", where a DXE or SMM driver must be x64 (0x8664); not loaded");
      continue;
    }
    const sim::VolumeSection *Depex = Source.First(Peim ? sim::kFvSectionPeiDepex : sim::kFvSectionDxeDepex);
    Devices::ModuleFile F;
    F.Dispatch.Name = Module;
    F.Dispatch.File = File.Name;
    if (Depex != nullptr) {
      F.Dispatch.Depex = std::vector<uint8_t>(Volume.begin() + (std::ptrdiff_t)Depex->Offset,
                                              Volume.begin() + (std::ptrdiff_t)(Depex->Offset + Depex->Size));
    }
    F.Entry = Known ? Known->EntryPoint : std::string();
    F.Source.FlashAddress = VolumeBase + Image->Offset;
    F.Source.FlashSize = Image->Size;
    if (Known) {
      // The link map of the image the descriptions name: the name is never the file's own.
      std::string Efi = EfiImagePath(Known->Name);
      F.Source.MapPath = Efi.substr(0, Efi.size() - 4) + ".map";
    }
    (Peim ? Dev->PeiFiles : Dev->DxeFiles).push_back(std::move(F));
  }
  if (Parsed.Corrupted()) {
    M.FlashProblems.push_back("flash offset " + Hex(Desc.VolumeOffset) +
                              ": the module volume is corrupted (see above): the DXE phase takes none of its files");
  }
  // Past a corruption nothing is known: only a whole walk can say a file is missing.
  for (const fwdesc::Module &Module : Desc.Modules) {
    if (!Parsed.Corrupted() && Found.count(Module.Name) == 0) {
      M.FlashProblems.push_back("flash offset " + Hex(Desc.VolumeOffset) + ": " + Module.Name + " (file " +
                                fwdesc::FormatGuid(Module.FileGuid) +
                                "), which the board's description places in this volume, is missing");
      M.NotDispatched.push_back({Module.Name, Module.Type == fwdesc::ModuleType::Peim ? "pei" : "dxe",
                                 "missing from the flash volume", {}});
    }
  }
  for (const std::string &Problem : M.FlashProblems) {
    Emit("Flash image " + Path + ": " + Problem + "\n");
  }
}

// What never ran in a phase, with what it waits for.
void Simulation::RecordNotDispatched(const std::vector<sim::NotDispatched> &Waiting, const std::string &Phase) {
  for (const sim::NotDispatched &N : Waiting) {
    NotDispatchedModule Row{N.Module, Phase, N.Reason, {}};
    for (const EFI_GUID &G : N.WaitsFor) {
      Row.WaitsFor.push_back(GuidName(G));
    }
    M.NotDispatched.push_back(std::move(Row));
  }
}

// ---------------------------------------------------------------------------
// The board

void Simulation::BuildBoard() {
  sim::Board &B = *Board;
  B.Cpu().Cpuid[1] = {S.CpuSignature, 0, 0, 0};
  Dev->Lpc = &B.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  B.AddPci(Dev->Lpc);
  sim::SetRtcPowerFailed(*Dev->Lpc, S.RtcPowerLost);

  if (S.HardwareMonitor.Present) {
    Dev->Hwm = &B.Own<sim::HardwareMonitor>(B);
    sim::HardwareMonitor &H = *Dev->Hwm;
    H.Register(0x72) = S.HardwareMonitor.TemperatureProfile.front();
    H.Register(0x74) = S.HardwareMonitor.Temperature2;
    H.Register(0x82) = 0x7F; // limit as the monitor powers up
    const uint8_t FanRegisters[3] = {0xA0, 0xB0, 0xC0};
    for (int Fan = 0; Fan < 3; Fan++) {
      H.Register(FanRegisters[Fan]) = (uint8_t)(S.HardwareMonitor.FanCounts[Fan] >> 8);
      H.Register(FanRegisters[Fan] + 1) = (uint8_t)S.HardwareMonitor.FanCounts[Fan];
    }
    // Voltage slots 1..7 read registers 0x21, 0x20, 0x24, 0x25, 0x23, 0x26, 0x22.
    const uint8_t VoltageRegisters[7] = {0x21, 0x20, 0x24, 0x25, 0x23, 0x26, 0x22};
    for (int Slot = 0; Slot < 7; Slot++) {
      H.Register(VoltageRegisters[Slot]) = S.HardwareMonitor.VoltagesRaw[Slot];
    }
  }

  Dev->Platform = std::make_unique<sim::StorageRegulatorGpio>(
      sim::AddStorageRegulatorGpio(B, S.StorageClassWord[0], S.StorageClassWord[1]));
  if (S.Faults.SmbusFails) {
    Dev->Platform->Up62.FailWhen([](sim::Direction, uint8_t) { return true; });
    Dev->Platform->Isl6.FailWhen([](sim::Direction, uint8_t) { return true; });
  }
  Dev->Wake = &B.Own<sim::GpeWakePorts>(B);

  Dev->Nvram = std::make_unique<sim::NvramClearDevices>(
      sim::AddNvramClearDevices(B, sim::KnownFlashPart(MakerOf(S.Flash.Part))));
  LoadFirmware();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  for (unsigned Block : S.Flash.FailingBlocks) {
    Flash.RefuseErase((uint32_t)Desc.NvramOffset + Block * 0x1000, 0x1000);
  }
  Dev->Nvram->Spi.SetDoneNeverComes(S.Flash.DoneBitNeverSet);

  if (S.Setup.Present) {
    B.Variables().Set(SETUP_VARIABLE_NAME, kSetupGuid, SetupBytes(S.Setup));
  }
  B.Variables().GrowOnRetry(S.Faults.SetupGrowsOnRetry);
}

} // namespace boardsim
