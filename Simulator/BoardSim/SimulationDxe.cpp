/*
 * Runs the DXE phase of the simulated boot, then calls the protocols its drivers installed. RunDxe
 * builds the DXE and SMM cores, shapes the protocol set to the scenario, fills the firmware
 * volume, assigns PCI resources and lets a dispatcher start the drivers through hooks that record
 * spans and outcomes. RunDxeConsumer comes last because it looks up what those drivers left in the
 * core. Devices and cores are reached through Dev, and results gather in M, from which the text
 * output is made.
 */
#include "SimulationParts.h"

extern const unsigned char kDefaultLogo[];
extern const std::size_t kDefaultLogoSize;

namespace boardsim {

namespace {

const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kPeriodicGuid = EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID kSxGuid = EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID kUp62ProtocolGuid = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kIsl6ProtocolGuid = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kLogoFileGuid = ANIMATED_LOGO_FILE_GUID_VALUE;

} // namespace

// ---------------------------------------------------------------------------
// DXE

void Simulation::RunDxe() {
  sim::Board &B = *Board;
  // The SMM core is built on the DXE core, so the DXE core has to exist first.
  Dev->Dxe = std::make_unique<sim::DxeCore>(B);
  sim::DxeCore &Core = *Dev->Dxe;
  Dev->Smm = std::make_unique<sim::SmmCore>(Core);
  B.SetPhase("dxe");

  // The other firmware's interfaces, as the scenario has them.
  if (!S.Platform.PciRootBridge) {
    // The hiding and installing from here on must precede dispatch: the dispatcher's Installed
    // hook asks this core which protocols exist, and drivers see the same set.
    Core.HideProtocol(kRootBridgeGuid);
  }
  if (!S.Platform.SmmBase) {
    Core.HideProtocol(kSmmBaseGuid);
  }
  if (!S.Platform.PeriodicTimerDispatch) {
    Core.HideProtocol(kPeriodicGuid);
  }
  if (!S.Platform.SxDispatch) {
    Core.HideProtocol(kSxGuid);
  }
  if (S.Platform.Smbus) {
    Dev->Platform->Smbus.InstallProtocol(Core);
  }
  if (S.Platform.BootScriptSave) {
    Dev->Platform->BootScript.InstallProtocol(Core);
  }
  if (S.Platform.GraphicsOutput) {
    Dev->Gop = std::make_unique<sim::GraphicsOutput>(Core, S.ScreenWidth, S.ScreenHeight);
  }
  if (S.Platform.ConsoleControl) {
    Dev->Console = std::make_unique<sim::ConsoleControl>(Core);
  }
  if (S.Platform.AnimationPlatform) {
    Dev->Animation = std::make_unique<sim::AnimationPlatform>(Core, S.Platform.AnimationEnableWord);
  }
  if (S.Platform.FirmwareVolume) {
    Dev->Volume = std::make_unique<sim::FirmwareVolume>(Core, "Fv0");
    // Three sources, in order of precedence: a volume file named by the scenario, the booted flash
    // image's own volume unless a logo file is given, and last a volume holding just a logo.
    if (!S.FirmwareVolumeFile.empty()) {
      // The board's flash volume as fvpack packs it: the logo is served out of it.
      std::string Error;
      if (!sim::AddFilesFromVolume(*Dev->Volume, ReadFile(S.FirmwareVolumeFile), Error)) {
        throw std::runtime_error("firmware volume " + S.FirmwareVolumeFile + ": " + Error);
      }
      M.VolumeFile = S.FirmwareVolumeFile;
    } else if (Dev->FromFlash && S.LogoFile.empty()) {
      // The flash volume's files are the board's volume protocol's (the logo among them).
      const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
      std::span<const uint8_t> Volume(Dev->Nvram->Flash.Bytes().data() + Desc.VolumeOffset, Desc.VolumeSize);
      sim::AddFilesFromVolume(*Dev->Volume, Volume, Dev->FlashVolume);
      for (const sim::VolumeFile &File : Dev->FlashVolume.Files) {
        const sim::VolumeSection *Raw = File.First(sim::kFvSectionRaw);
        // Section offsets count from the start of the volume, so the logo is the Raw->Size bytes
        // from Raw->Offset. A logo file without a raw section leaves Dev->Logo as it was.
        if (File.Name == kLogoFileGuid && Raw != nullptr) {
          Dev->Logo.assign(Volume.begin() + (std::ptrdiff_t)Raw->Offset,
                           Volume.begin() + (std::ptrdiff_t)(Raw->Offset + Raw->Size));
        }
      }
    } else {
      Dev->Logo.assign(kDefaultLogo, kDefaultLogo + kDefaultLogoSize);
      // A logo file named by the scenario replaces the built-in one; ReadFile throws if it cannot
      // be opened.
      if (!S.LogoFile.empty()) {
        Dev->Logo = ReadFile(S.LogoFile);
      }
      Dev->Volume->AddFile(kLogoFileGuid, {{EFI_SECTION_RAW, Dev->Logo}});
    }
  }
  Core.KeyAfterPolls(S.KeyAfterPolls);
  if (S.Faults.PciWriteFails) {
    Core.FailPciWrite(EFI_DEVICE_ERROR);
  }
  // Zero means that no allocation is made to fail.
  if (S.Faults.FailAllocationNumber != 0) {
    Core.FailAllocation(S.Faults.FailAllocationNumber);
  }

  // Bus numbers and BARs are written before any driver is dispatched, so a driver finds the
  // storage functions already configured.
  EnumeratePci();

  // The SMRAM copy's entry point runs inside the first copy's: its span starts when
  // the SMM core starts it and ends with the copy's last access.
  std::optional<size_t> SmmEntryStart;
  // The callback writes to a local of this function, which is why it is taken back after dispatch.
  Dev->Smm->BeforeSmmEntry([&] { SmmEntryStart = B.GetTrace().Size(); });
  sim::DispatchHooks Hooks;
  // Asked of the live core on every call, so protocols installed by drivers that already ran count
  // as well.
  Hooks.Installed = [&](const EFI_GUID &G) { return Core.Has(G); };
  Hooks.Name = GuidName;
  Hooks.Start = [&](size_t Index) {
    // Index counts in DxeFiles order, because Dispatched copies the entries one for one. DxeFiles
    // must therefore not change while the dispatcher runs.
    const Devices::ModuleFile &F = Dev->DxeFiles[Index];
    const std::string &Name = F.Dispatch.Name;
    const std::string Entry = EntryName(Name, F.Entry);
    // Without the reset, a driver that starts no SMRAM copy would take over the start position of
    // the driver before it.
    SmmEntryStart.reset();
    try {
      EFI_STATUS Status = Spanned(Entry, "entry", Name, [&] { return Core.LoadAndStart(Name, F.Source, F.Entry); });
      std::string Note;
      for (const auto &Image : Dev->Smm->Images()) {
        // Images lists the copies of all drivers so far; a copy belongs to this driver when its
        // image name begins with the driver's name.
        if (Image.Name.rfind(Name, 0) == 0) {
          Note = "SMRAM copy's entry returned " + StatusText(Image.EntryStatus);
          if (SmmEntryStart) {
            size_t End = *SmmEntryStart;
            const auto &All = B.GetTrace().All();
            for (size_t At = *SmmEntryStart; At < All.size(); At++) {
              // End is one past the copy's last access. With a start of 100 and the copy's last
              // access at 104, the span is 100 to 105; if the copy made no access, End stays at
              // the start and the span is empty.
              End = All[At].Image == Image.Name ? At + 1 : End;
            }
            M.Spans.push_back({Entry + " (SMRAM copy)", "entry", "dxe", Image.Name, *SmmEntryStart, End});
          }
        }
      }
      Outcome(Name, "dxe", Status, true, Note);
    } catch (const sim::BoardStop &) {
      // A board stop has to leave the dispatch loop, so it is passed on with no outcome recorded
      // here. Any other standard exception is kept below as this driver's failure and does not
      // leave the hook.
      throw;
    } catch (const std::exception &E) {
      Outcome(Name, "dxe", 0, false, E.what());
    }
  };
  // The drivers may ask the dispatcher for more through the DXE services (Schedule).
  sim::DxeDispatcher Dispatcher(Dispatched(Dev->DxeFiles), Hooks);
  // The core is given the address of a local object, so it is cleared again once Dispatch returns.
  Core.SetDispatcher(&Dispatcher);
  Dispatcher.Dispatch();
  Core.SetDispatcher(nullptr);
  RecordNotDispatched(Dispatcher.Remaining(), "dxe");
  Dev->Smm->BeforeSmmEntry(nullptr);
  // Read after dispatch, so the report shows what the drivers left in these registers.
  M.LpcDecode84 = Dev->Lpc->Read32(0x84);
  M.LpcPeriodicSmiA0 = Dev->Lpc->Read32(0xA0);
  M.SmramCopies = Dev->Smm->Images().size();
  M.PeriodicHandlers = Dev->Smm->PeriodicHandlers().size();
  M.SleepHandlers = Dev->Smm->SxHandlers().size();
  if (!Dev->Smm->Communications().empty()) {
    const auto &Last = Dev->Smm->Communications().back();
    // Keeps the number of communications but the details of the last one only. Byte 32 needs at
    // least 33 bytes; a shorter buffer reports 0.
    M.SmmCommunicate = RunModel::Communication{Dev->Smm->Communications().size(), Last.Image,
                                               Last.Bytes.size(),
                                               Last.Bytes.size() > 32 ? Last.Bytes[32] : 0u};
  }
  Emit(text::Dxe(M));

  RunDxeConsumer();
}

void Simulation::EnumeratePci() {
  sim::PcieRootPort &Port = Dev->Platform->RootPort;
  // Secondary and subordinate bus are both 1: exactly one bus lies behind the root port.
  Port.Byte(sim::PcieRootPort::SecondaryBusRegister) = 1;
  Port.Byte(sim::PcieRootPort::SubordinateBusRegister) = 1;
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    if (!Fn.Present()) {
      continue;
    }
    // Each function gets its own 0x40 block of ports, and bit 0 marks a BAR as I/O space. Function
    // 1 starts at 0xE040, so its BARs are 0xE041, 0xE051, 0xE059, 0xE061, 0xE071 and, in memory
    // space, 0xF7F01000.
    const uint32_t Io = 0xE000 + F * 0x40;
    const uint32_t Bars[6] = {Io | 1, (Io + 0x10) | 1, (Io + 0x18) | 1, (Io + 0x20) | 1,
                              (Io + 0x30) | 1, 0xF7F00000u + F * 0x1000};
    for (unsigned Bar = 0; Bar < 6; Bar++) {
      // BARs are consecutive dwords from offset 0x10, so BAR 5 lands at 0x24.
      Fn.Write32((uint8_t)(0x10 + Bar * 4), Bars[Bar]);
    }
    Fn.Write32(0x3C, 0x0000010B + F); // interrupt pin A, line 11 + function
  }

}

void Simulation::RunDxeConsumer() {
  sim::Board &B = *Board;
  sim::DxeCore &Core = *Dev->Dxe;
  B.SetPhase("consumer");
  // Null when no driver installed the protocol; the sensor and fan steps are then skipped and the
  // report says it is absent.
  auto *Hwm = static_cast<HW_MONITOR_PROTOCOL *>(Core.Find(kHwMonitorGuid));
  M.HwMonitorInstalled = Hwm != nullptr;
  if (Hwm != nullptr) {
    const struct {
      const char *Label;
      // A pointer to member, so one loop can call each read function through the protocol
      // instance.
      HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
      const char *Function;
      const char *Unit;
    } Rows[] = {
        {"Temperature 1", &HW_MONITOR_PROTOCOL::ReadTemperature1, "ReadTemperature1", "°C"},
        {"Temperature 2", &HW_MONITOR_PROTOCOL::ReadTemperature2, "ReadTemperature2", "°C"},
        {"Fan 1", &HW_MONITOR_PROTOCOL::ReadFanSpeed1, "ReadFanSpeed1", "RPM"},
        {"Fan 2", &HW_MONITOR_PROTOCOL::ReadFanSpeed2, "ReadFanSpeed2", "RPM"},
        {"Fan 3", &HW_MONITOR_PROTOCOL::ReadFanSpeed3, "ReadFanSpeed3", "RPM"},
        {"Voltage 1", &HW_MONITOR_PROTOCOL::ReadVoltage1, "ReadVoltage1", "mV"},
        {"Voltage 2", &HW_MONITOR_PROTOCOL::ReadVoltage2, "ReadVoltage2", "mV"},
        {"Voltage 3", &HW_MONITOR_PROTOCOL::ReadVoltage3, "ReadVoltage3", "mV"},
        {"Voltage 4", &HW_MONITOR_PROTOCOL::ReadVoltage4, "ReadVoltage4", "mV"},
        {"Voltage 5", &HW_MONITOR_PROTOCOL::ReadVoltage5, "ReadVoltage5", "mV"},
        {"Voltage 6", &HW_MONITOR_PROTOCOL::ReadVoltage6, "ReadVoltage6", "mV"},
        {"Voltage 7", &HW_MONITOR_PROTOCOL::ReadVoltage7, "ReadVoltage7", "mV"},
    };
    for (const auto &Row : Rows) {
      // Starts at zero for each row, so a read that fails without storing anything reports 0 and
      // not the previous sensor's value.
      UINT64 Value = 0;
      EFI_STATUS Status = Spanned(std::string("HW_MONITOR ") + Row.Function, "call", "HwMonitorDxe", [&] {
        return Core.AsImage("consumer", [&] { return sim::CallImage(Hwm->*Row.Slot, Hwm, &Value); });
      });
      M.Sensors.push_back({Row.Label, Value, Row.Unit, Status});
    }
    Spanned("HW_MONITOR ProgramFanControl", "call", "HwMonitorDxe", [&] {
      return Core.AsImage("consumer", [&] {
        return sim::CallImage(Hwm->ProgramFanControl, Hwm, S.FanControl[0], S.FanControl[1],
                              S.FanControl[2], S.FanControl[3]);
      });
    });
    // Taken after ProgramFanControl, so the registers show its effect next to the arguments it was
    // given.
    if (Dev->Hwm != nullptr) {
      FanControlState Fan;
      std::copy(std::begin(S.FanControl), std::end(S.FanControl), Fan.Arguments);
      for (uint8_t Index : {0x67, 0x94, 0x96, 0x98, 0x9B, 0xA3, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                            0xAC, 0xAD, 0xAE, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE}) {
        Fan.Registers[Index] = Dev->Hwm->Register(Index);
      }
      M.FanControl = Fan;
    }
  }

  auto *Up62 = static_cast<UP62_REGULATOR_PROTOCOL *>(Core.Find(kUp62ProtocolGuid));
  auto *Isl6 = static_cast<ISL6_REGULATOR_PROTOCOL *>(Core.Find(kIsl6ProtocolGuid));
  // The label also picks the track: one beginning with UP62 goes to RegulatorUp62Dxe, any other to
  // RegulatorIsl6Dxe. Value is a pointer because it is read only after Fn has run; without it the
  // row carries no value.
  auto Call = [&](const std::string &What, auto &&Fn, UINT64 *Value = nullptr) {
    EFI_STATUS Status = Spanned(What, "call", What.rfind("UP62", 0) == 0 ? "RegulatorUp62Dxe" : "RegulatorIsl6Dxe", Fn);
    M.DxeConsumer.push_back({What, Status, Value ? std::optional<uint64_t>(*Value) : std::nullopt});
  };
  Core.AsImage("consumer", [&] {
    if (Up62 != nullptr) {
      Call("UP62 SetRegister1LowNibble(0x7)", [&] { return sim::CallImage(Up62->SetRegister1LowNibble, Up62, 0x7); });
    }
    if (Isl6 != nullptr) {
      UINT64 Value = 0;
      // Read before the write below, so the reported value is not the 0x5D that this consumer
      // writes itself.
      Call("ISL6 ReadRegister0", [&] { return sim::CallImage(Isl6->ReadRegister0, Isl6, &Value); }, &Value);
      Call("ISL6 WriteRegister0(0x5D)", [&] { return sim::CallImage(Isl6->WriteRegister0, Isl6, 0x5D); });
    }
    return 0;
  });
  RecordPlatformState("after DXE");
  Emit(text::DxeConsumer(M));
}

} // namespace boardsim
