// One indirection for every call the board or a core makes into code an image
// installed (entry points, event notify functions, PPI/protocol functions, SMI
// handlers). Host images are called directly; when the shipping images run on the
// emulated processor, a router claims their code and runs it there.
#pragma once

#include "Library/FirmwareServices/Uefi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

struct LoadedImage;

class ImageCallRouter {
public:
  virtual ~ImageCallRouter() = default;
  // Loads an image file this router runs (a UEFI image); false leaves Path to the
  // host image loader. Throws std::runtime_error for a file it cannot load.
  virtual bool LoadImage(const std::string &Name, const std::string &Path,
                         const std::string &EntrySymbol, LoadedImage &Out) = 0;
  // True when Function is code inside an image this router runs.
  virtual bool Owns(const void *Function) const = 0;
  // Runs Function with the arguments by the image's calling convention until it
  // returns; the result is the image's return register.
  virtual uint64_t Call(const void *Function, const std::vector<uint64_t> &Args) = 0;
  // True when Record lies in the memory of a 32-bit (PEI) image, so its function
  // pointers are 32 bits wide.
  virtual bool Is32BitRecord(const void *Record) const = 0;
  // Pool for the firmware core: memory the router's images reach at addresses that
  // are the same in every run, so code whose path depends on where its buffers lie
  // (a copy that compares its source and destination) runs the same instructions.
  // Null when the router has none (the core then uses the host heap) or is full.
  virtual void *AllocatePool(size_t Size) { (void)Size; return nullptr; }
  // Takes back what AllocatePool gave; false for a pointer it never gave.
  virtual bool FreePool(void *Buffer) { (void)Buffer; return false; }
};

// The router in force; null when every image is a host image.
ImageCallRouter *CurrentImageCallRouter();
void SetImageCallRouter(ImageCallRouter *Router);

template <typename T> uint64_t ImageCallArgument(T Value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return (uint64_t)(uintptr_t)Value;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return (uint64_t)Value;
  } else {
    // A small record passed by value (an SMBus device address) travels in one register.
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "passed in a register");
    uint64_t Raw = 0;
    __builtin_memcpy(&Raw, &Value, sizeof(T));
    return Raw;
  }
}

// Calls Function(Args...): on the emulated processor when an emulated image holds it,
// else directly.
template <typename R, typename... P, typename... A>
R CallImage(R(EFIAPI *Function)(P...), A... Args) {
  ImageCallRouter *Router = CurrentImageCallRouter();
  if (Router != nullptr && Router->Owns(reinterpret_cast<const void *>(Function))) {
    uint64_t Result = Router->Call(reinterpret_cast<const void *>(Function),
                                   {ImageCallArgument<P>(static_cast<P>(Args))...});
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_pointer_v<R>) {
      return reinterpret_cast<R>(Result);
    } else {
      return static_cast<R>(Result);
    }
  } else {
    return Function(static_cast<P>(Args)...);
  }
}

// A PPI record: on a 32-bit image its slots are 4 bytes wide at Offset32; a host
// image's record is read through its own (64-bit) member.
template <typename Record, typename F, typename... A>
EFI_STATUS CallPpi(const Record *Ppi, F Record::*Slot, size_t Offset32, A... Args) {
  ImageCallRouter *Router = CurrentImageCallRouter();
  if (Router != nullptr && Router->Is32BitRecord(Ppi)) {
    uint32_t Function = 0;
    __builtin_memcpy(&Function, reinterpret_cast<const uint8_t *>(Ppi) + Offset32, 4);
    return (EFI_STATUS)Router->Call(reinterpret_cast<const void *>((uintptr_t)Function),
                                    {ImageCallArgument(Args)...});
  }
  return CallImage(Ppi->*Slot, Args...);
}

} // namespace sim
