#include "SimulationParts.h"

namespace boardsim {

namespace {

constexpr size_t kMaxSavedFrames = 64;

} // namespace

// ---------------------------------------------------------------------------
// Ready to boot

void Simulation::RunReadyToBoot() {
  sim::Board &B = *Board;
  sim::DxeCore &Core = *Dev->Dxe;
  B.SetPhase("ready-to-boot");
  size_t ScriptBefore = Dev->Platform->BootScript.Entries().size();

  if (Dev->Gop != nullptr) {
    Dev->Gop->AfterBlt = [this, &Core](const sim::GraphicsOutput &Gop, const sim::GraphicsOutput::BltCall &Call) {
      if (Call.Operation != EfiBltBufferToVideo) {
        return;
      }
      Dev->FramesShown++;
      if (Dev->Frames.size() < kMaxSavedFrames) {
        Devices::Frame F{(uint32_t)Call.Width, (uint32_t)Call.Height, {}};
        F.Pixels.reserve(Call.Width * Call.Height);
        for (UINTN Y = 0; Y < Call.Height; Y++) {
          for (UINTN X = 0; X < Call.Width; X++) {
            F.Pixels.push_back(Gop.Pixel((uint32_t)(Call.DestinationX + X),
                                         (uint32_t)(Call.DestinationY + Y)) & 0xFFFFFF);
          }
        }
        Dev->Frames.push_back(std::move(F));
      }
      Dev->LastScreen = Gop.Framebuffer();
      // A boot with no key would wait for ever: after MaxPasses passes the
      // simulation presses one.
      if (Core.KeyPolls() >= S.MaxPasses && !Dev->KeyForced) {
        Dev->KeyForced = true;
        Dev->PollsBeforeForcedKey = Core.KeyPolls();
        Core.KeyAfterPolls(0);
      }
    };
  }

  Core.SignalReadyToBoot();
#ifdef FW_HAVE_EMULATOR
  if (Runner) {
    Runner->SetReadyToBootPassed(true);
  }
#endif

  const auto &Script = Dev->Platform->BootScript.Entries();
  M.BootScriptEntriesRecorded = Script.size() - ScriptBefore;
  for (size_t Index = ScriptBefore; Index < Script.size(); Index++) {
    const sim::BootScriptEntry &E = Script[Index];
    M.BootScript.push_back({E.Address, 8u << E.Width, E.Values.empty() ? 0 : E.Values[0]});
  }

  AnimationSummary &A = M.Animation;
  A.FramesShown = Dev->FramesShown;
  A.KeyPolls = Dev->PollsBeforeForcedKey + Core.KeyPolls();
  A.KeyForced = Dev->KeyForced;
  if (Dev->Animation) {
    A.FrameNotifyCalls = Dev->Animation->CountOf("FrameNotify");
    A.GetEnableCalls = Dev->Animation->CountOf("GetAnimationEnable");
  }
  if (Dev->Gop) {
    A.Blts = Dev->Gop->Blts().size();
    A.AreaClearedAtEnd = !Dev->Gop->Blts().empty() && Dev->Gop->Blts().back().Operation == EfiBltVideoFill;
  }
  // The key is tested before every pass: the last poll saw it.
  A.Passes = A.KeyPolls > 0 ? A.KeyPolls - 1 : 0;
  RecordFirstPass();
  M.DxePoolLive = Core.LiveAllocations();
  M.DxePoolErrors = Core.PoolErrors();
  M.DxeTplErrors = Core.TplErrors();
  Emit(text::ReadyToBoot(M));
}

// The frames of one pass, with the delays the logo gives its images. Without the
// logo's bytes (a packed volume served it) a pass is as long as the passes shown say.
void Simulation::RecordFirstPass() {
  std::vector<uint32_t> Delays = GifImageDelaysMs(Dev->Logo);
  size_t Count = Delays.size();
  if (Dev->Logo.empty() && M.Animation.Passes > 0) {
    Count = M.Animation.FramesShown / M.Animation.Passes;
  }
  Count = std::min(Count, Dev->Frames.size());
  for (size_t Index = 0; Index < Count; Index++) {
    const Devices::Frame &F = Dev->Frames[Index];
    M.FirstPass.push_back({F.Width, F.Height, F.Pixels, Index < Delays.size() ? Delays[Index] : 0});
  }
}

} // namespace boardsim
