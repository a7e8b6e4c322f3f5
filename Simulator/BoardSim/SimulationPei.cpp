#include "SimulationParts.h"

namespace boardsim {

namespace {

const EFI_GUID kReadOnlyVariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kUp62PpiGuid = UP62_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kIsl6PpiGuid = ISL6_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kGpioPpiGuid = GPIO_OUTPUT_PPI_GUID_VALUE;

} // namespace

// ---------------------------------------------------------------------------
// PEI

bool Simulation::RunPei(const std::string &Label, bool S3Resume) {
  if (!O.PeiCore.empty()) {
    return RunReferencePei(Label, S3Resume);
  }
  sim::Board &B = *Board;
  sim::PeiCore Pei(B);
  B.SetPhase(Label);
  Pei.SetBootMode(S3Resume ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION);
  if (S.Faults.GetBootModeFails) {
    Pei.FailGetBootMode(EFI_DEVICE_ERROR);
  }
  if (!S.Platform.ReadOnlyVariablePpi) {
    Pei.HidePpi(kReadOnlyVariableGuid);
  }
  if (S.Platform.Smbus) {
    Dev->Platform->Smbus.InstallPpi(Pei);
  }

  bool Reset = false;
  std::string Running;
  try {
    auto Run = [&](const Devices::ModuleFile &F, uint64_t FileHandle) {
      Running = F.Dispatch.Name;
      try {
        EFI_STATUS Status = Spanned(EntryName(F.Dispatch.Name, F.Entry), "entry", F.Dispatch.Name, [&] {
          return Pei.LoadAndStart(F.Dispatch.Name, F.Source, F.Entry, FileHandle);
        });
        Outcome(F.Dispatch.Name, Label, Status, true);
      } catch (const sim::BoardStop &) {
        throw;
      } catch (const std::exception &E) {
        Outcome(F.Dispatch.Name, Label, 0, false, E.what());
      }
    };
    RunPeiFromVolume(
        Pei, Label, [&](size_t Index, uint64_t FileHandle) { Run(Dev->PeiFiles[Index], FileHandle); }, Running);
  } catch (const sim::BoardReset &) {
    Outcome(Running, Label, 0, true, "reset the board through port 0xCF9");
    RecordNvram(Label);
    Reset = true;
  }
  Emit(text::PeiModules(M, Label));
  if (Reset) {
    return false;
  }
  if (!S3Resume) {
    RunPeiConsumer([&](const EFI_GUID &G) { return Pei.FindPpi(G); }, Pei.Services());
  }
  return true;
}

// What the PEI core's walk met, once per flash image (the S3 resume walks it again).
void Simulation::NoteWalkProblems(const sim::PeiCore &Pei, size_t From) {
  for (size_t Index = From; Index < Pei.Problems().size(); Index++) {
    std::string Line = "PEI: " + Pei.Problems()[Index];
    if (std::find(M.FlashProblems.begin(), M.FlashProblems.end(), Line) == M.FlashProblems.end()) {
      M.FlashProblems.push_back(Line);
      Emit("Flash image: " + Line + "\n");
    }
  }
}

// PEI as a PI core runs it: the core walks the module volume (where the board's flash
// part holds it for the shipping images), reading the files as it goes, and starts
// each PEIM with its FFS file header as FileHandle. A file it starts is one the
// volume's reading found an image in; what the walk never started is listed with what
// it waits for.
void Simulation::RunPeiFromVolume(sim::PeiCore &Pei, const std::string &Label,
                                  const std::function<void(size_t, uint64_t)> &Run, std::string &Running) {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  if (Dev->FromFlash) {
    sim::SpiFlash &Flash = Dev->Nvram->Flash;
    std::span<const uint8_t> Volume(Flash.Bytes().data() + Desc.VolumeOffset, Desc.VolumeSize);
    Pei.AddVolume(Flash.WindowBase() + Desc.VolumeOffset, Volume, Desc.VolumeOffset);
  } else {
    // The host images are no flash image's: the core walks a volume of their files as
    // the descriptions give them (name, dependency section, user-interface name), in
    // host memory; the images it starts are the host build's.
    if (Dev->HostPeiVolume.empty()) {
      std::vector<fvpack::FileInput> Files;
      for (const fwdesc::Module &Module : Desc.Modules) {
        if (Module.Type == fwdesc::ModuleType::Peim) {
          Files.push_back({Module.FileGuid, fvpack::pi::kFileTypePeim, Module.Name,
                           {{fvpack::pi::kSectionPeiDepex, Module.Depex}}});
        }
      }
      Dev->HostPeiVolume = fvpack::BuildVolume(Files);
    }
    Pei.AddVolume((uint64_t)(uintptr_t)Dev->HostPeiVolume.data(), Dev->HostPeiVolume);
  }
  std::set<std::string> Ran;
  try {
    Pei.Dispatch([&](uint64_t FileHandle, const EFI_GUID &Name) {
      auto File = std::find_if(Dev->PeiFiles.begin(), Dev->PeiFiles.end(),
                               [&](const Devices::ModuleFile &F) { return F.Dispatch.File == Name; });
      if (File == Dev->PeiFiles.end()) {
        Running = GuidName(Name);
        Outcome(Running, Label, 0, false, "the file holds no image this core loads");
        return;
      }
      Ran.insert(File->Dispatch.Name);
      Run((size_t)(File - Dev->PeiFiles.begin()), FileHandle);
    });
  } catch (...) {
    NoteWalkProblems(Pei, 0);
    throw;
  }
  NoteWalkProblems(Pei, 0);
  // What the walk left, and why, as the dispatcher would name it.
  std::vector<sim::DispatchModule> Left;
  for (const Devices::ModuleFile &F : Dev->PeiFiles) {
    if (Ran.count(F.Dispatch.Name) == 0) {
      Left.push_back(F.Dispatch);
    }
  }
  sim::DispatchHooks Hooks;
  Hooks.Installed = [&](const EFI_GUID &G) { return Pei.HasPpi(G); };
  Hooks.Name = GuidName;
  Hooks.Start = [&](size_t Index) {
    M.NotDispatched.push_back({Left[Index].Name, Label, "its file lies past where the PEI core's walk of the volume ended", {}});
  };
  RecordNotDispatched(sim::DispatchPei(Left, Hooks), Label);
}

// The same boot's PEI with a PI PEI core that is not ours: the emulator plays SEC, the
// core finds and runs the PEIMs from the module volume, and the board's PPIs are the
// same models. The core has no permanent memory to go on with, so its dead loop is
// where PEI ends; DXE follows as after our own core.
bool Simulation::RunReferencePei(const std::string &Label, bool S3Resume) {
#ifdef FW_HAVE_EMULATOR
  sim::Board &B = *Board;
  B.SetPhase(Label);
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  emu::ReferencePeiCore Core(*Runner, B, O.PeiCore, Flash.Bytes().data(), Flash.WindowBase(), Flash.Bytes().size());
  for (const Devices::ModuleFile &F : Dev->PeiFiles) {
    Core.AddPeim(F.Dispatch.Name, F.Source, F.Entry);
  }
  emu::ReferencePeiCore::Platform P;
  P.VolumeBase = Flash.WindowBase() + Desc.VolumeOffset;
  P.VolumeSize = Desc.VolumeSize;
  P.BootMode = S3Resume ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION;
  P.Smbus = S.Platform.Smbus ? &Dev->Platform->Smbus : nullptr;
  P.ReadOnlyVariable = S.Platform.ReadOnlyVariablePpi;
  bool Reset = false;
  try {
    Core.Run(P);
  } catch (const sim::BoardReset &) {
    Reset = true;
  }
  const emu::ReferencePeiCore::Result &R = Core.LastResult();
  std::set<std::string> Ran;
  for (const emu::ReferencePeiCore::Dispatch &D : R.Dispatched) {
    Ran.insert(D.Name);
    auto File = std::find_if(Dev->PeiFiles.begin(), Dev->PeiFiles.end(),
                             [&](const Devices::ModuleFile &F) { return F.Dispatch.Name == D.Name; });
    M.Spans.push_back({EntryName(D.Name, File != Dev->PeiFiles.end() ? File->Entry : std::string()), "entry", Label,
                       D.Name, D.TraceBegin, D.Status ? D.TraceEnd : B.GetTrace().Size()});
    if (D.Status) {
      Outcome(D.Name, Label, sim::WidenStatus(*D.Status), true);
    } else {
      Outcome(D.Name, Label, 0, true, Reset ? "reset the board through port 0xCF9" : R.End);
    }
  }
  // What the core left waiting, and why: the dependency expressions of the files it
  // did not run, evaluated against that core's PPI database as our dispatcher would.
  std::vector<sim::DispatchModule> Left;
  for (const Devices::ModuleFile &F : Dev->PeiFiles) {
    if (Ran.count(F.Dispatch.Name) == 0 && !Reset) {
      Left.push_back(F.Dispatch);
    }
  }
  if (!Left.empty()) {
    sim::DispatchHooks Hooks;
    Hooks.Installed = [&](const EFI_GUID &G) { return Core.HasPpi(G); };
    Hooks.Name = GuidName;
    Hooks.Start = [&](size_t Index) {
      M.NotDispatched.push_back({Left[Index].Name, Label,
                                 "its dependencies hold in the PPI database of the PEI core " + O.PeiCore +
                                     ", which did not run it",
                                 {}});
    };
    RecordNotDispatched(sim::DispatchPei(Left, Hooks), Label);
  }
  if (Reset) {
    RecordNvram(Label);
  }
  Emit("PEI core " + O.PeiCore + ": " + (Reset ? std::string("a PEIM reset the board") : R.End) + "\n");
  Emit(text::PeiModules(M, Label));
  if (Reset) {
    return false;
  }
  if (!S3Resume) {
    RunPeiConsumer(
        [&](const EFI_GUID &G) { return reinterpret_cast<const void *>((uintptr_t)Core.LocatePpi(G)); },
        reinterpret_cast<CONST EFI_PEI_SERVICES **>((uintptr_t)Core.ServicesPointer()));
  }
  return true;
#else
  (void)Label, (void)S3Resume;
  throw std::runtime_error("this build has no emulator to run a PEI core on");
#endif
}

void Simulation::RunPeiConsumer(const std::function<const void *(const EFI_GUID &)> &Find,
                                CONST EFI_PEI_SERVICES **Services) {
  sim::Board &B = *Board;
  B.SetPhase("pei-consumer");
  // A call's span lies on the track of the module that serves it.
  auto Call = [&](const std::string &What, auto &&Fn) {
    const char *Module = What.rfind("UP62", 0) == 0   ? "RegulatorUp62Pei"
                         : What.rfind("ISL6", 0) == 0 ? "RegulatorIsl6Pei"
                                                      : "GpioOutputPei";
    EFI_STATUS Status = Spanned(What, "call", Module, Fn);
    M.PeiConsumer.push_back({What, Status, std::nullopt});
  };
  auto *Up62 = static_cast<const UP62_REGULATOR_PPI *>(Find(kUp62PpiGuid));
  auto *Isl6 = static_cast<const ISL6_REGULATOR_PPI *>(Find(kIsl6PpiGuid));
  auto *Gpio = static_cast<const GPIO_OUTPUT_PPI *>(Find(kGpioPpiGuid));
  B.AsImage("pei-consumer", [&] {
    // A PEI image's PPI keeps its 32-bit layout (sim::pei32).
    if (Up62 != nullptr) {
      VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Up62));
      Call("UP62 SetRegister1HighNibble(0xA)", [&] {
        return sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister1HighNibble, FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister1HighNibble), Self, Services, 0xA);
      });
      Call("UP62 SetRegister1LowNibble(0x3)", [&] {
        return sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister1LowNibble, FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister1LowNibble), Self, Services, 0x3);
      });
      Call("UP62 SetRegister2LowNibble(0x5)", [&] {
        return sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister2LowNibble, FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister2LowNibble), Self, Services, 0x5);
      });
    }
    if (Isl6 != nullptr) {
      VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Isl6));
      Call("ISL6 WriteRegister0(0x9C)", [&] {
        return sim::CallPpi(Isl6, &ISL6_REGULATOR_PPI::WriteRegister0, FW_OFFSET_OF(sim::pei32::Isl6RegulatorPpi, WriteRegister0), Self, Services, 0x9C);
      });
    }
    if (Gpio != nullptr) {
      VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Gpio));
      Call("GPIO SetGpioBits2And3(2)", [&] {
        return sim::CallPpi(Gpio, &GPIO_OUTPUT_PPI::SetGpioBits2And3, FW_OFFSET_OF(sim::pei32::GpioOutputPpi, SetGpioBits2And3), Self, Services, 2);
      });
      Call("GPIO SetGpioBit4(1)", [&] {
        return sim::CallPpi(Gpio, &GPIO_OUTPUT_PPI::SetGpioBit4, FW_OFFSET_OF(sim::pei32::GpioOutputPpi, SetGpioBit4), Self, Services, 1);
      });
    }
    return 0;
  });
  RecordPlatformState("after PEI");
  Emit(text::PeiConsumer(M));
}

void Simulation::RecordNvram(const std::string &Phase) {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  const size_t First = Desc.NvramOffset, Size = Desc.NvramSize;
  NvramState N;
  N.Phase = Phase;
  N.Part = Flash.Part().Name;
  N.Base = Flash.WindowBase() + First;
  N.AreaBytes = (uint32_t)Size;
  for (size_t Index = 0; Index < Flash.Bytes().size(); Index++) {
    bool Inside = Index >= First && Index < First + Size;
    uint8_t Byte = Flash.Bytes()[Index];
    N.ErasedBytes += Inside && Byte == 0xFF;
    N.BytesChangedOutside += !Inside && Byte != Dev->FlashBefore[Index];
  }
  N.RtcPowerFailureBit = (Dev->Lpc->Byte(sim::kRtcStatusRegister) & sim::kRtcPowerFailed) != 0;
  N.Resets = Dev->Nvram->Reset.Resets().size();
  M.Nvram = N;
}

} // namespace boardsim
