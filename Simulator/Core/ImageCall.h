// One indirection for every call the board or a core makes into code an image
// installed (entry points, event notify functions, PPI/protocol functions, SMI
// handlers). Host images are called directly; when the shipping images run on the
// emulated processor, a router claims their code and runs it there.
#pragma once

#include "GuestVisible.h"
#include "Library/FirmwareServices/Uefi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

struct LoadedImage;
struct ImageSource;

class ImageCallRouter {
public:
  virtual ~ImageCallRouter() = default;
  // Loads an image this router runs (a UEFI image file, or one in flash); false
  // leaves Source to the host image loader. Throws std::runtime_error for an image it
  // cannot load.
  virtual bool LoadImage(const std::string &Name, const ImageSource &Source,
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
  // Temporary RAM for the PEI core's HOB list, pages and pool: memory the router's
  // 32-bit images reach, at the same address in every run. Null when it has none.
  virtual void *PeiTemporaryRam(size_t Size) { (void)Size; return nullptr; }
  // Takes back what AllocatePool gave; false for a pointer it never gave.
  virtual bool FreePool(void *Buffer) { (void)Buffer; return false; }
  // Where the host reads Size bytes of a 32-bit image's record at guest address
  // Record (a PEIM in flash is not at its guest address); null when it cannot.
  virtual const void *RecordBytes(const void *Record, size_t Size) const = 0;
  // Memory in SMRAM for a record the SMM core hands to SMM code (its system table, a
  // dispatch context), zero-filled; null when the images run on the host.
  virtual void *SmramRecord(size_t Size) { (void)Size; return nullptr; }
  // The communication buffer of the SMI being dispatched (null when none): SMM code
  // may reach it besides SMRAM while the dispatch lasts.
  virtual void SetCommunicationBuffer(const void *Buffer, size_t Size) { (void)Buffer, (void)Size; }
};

// A 32-bit image's status has its error bit at bit 31; the core's at bit 63. Only a
// value known to be a status is translated.
inline uint64_t WidenStatus(uint64_t Raw32) {
  return (Raw32 & 0x80000000ull) != 0 ? (Raw32 & 0x7FFFFFFFull) | (1ull << 63) : Raw32;
}
inline uint32_t NarrowStatus(uint64_t Status) {
  return (Status >> 63) != 0 ? (uint32_t)((Status & 0x7FFFFFFFull) | 0x80000000ull) : (uint32_t)Status;
}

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

template <typename T, typename = void> struct IsCompleteType : std::false_type {};
template <typename T> struct IsCompleteType<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

// A buffer of the caller's handed to an emulated image (the value a protocol function
// reads into) is exported for the call: the pointee's size, no more.
template <typename P> ScopedExport ExportArgument(P Value) {
  if constexpr (std::is_pointer_v<P>) {
    using T = std::remove_pointer_t<P>;
    if constexpr (!std::is_void_v<T> && !std::is_function_v<T> && IsCompleteType<T>::value) {
      return ScopedExport(Value, sizeof(T), !std::is_const_v<T>, false);
    }
  }
  return ScopedExport();
}

// Calls Function(Args...): on the emulated processor when an emulated image holds it,
// else directly.
template <typename R, typename... P, typename... A>
R CallImage(R(EFIAPI *Function)(P...), A... Args) {
  ImageCallRouter *Router = CurrentImageCallRouter();
  if (Router != nullptr && Router->Owns(reinterpret_cast<const void *>(Function))) {
    std::array<ScopedExport, sizeof...(P)> Exports{ExportArgument<P>(static_cast<P>(Args))...};
    (void)Exports;
    uint64_t Result = Router->Call(reinterpret_cast<const void *>(Function),
                                   {ImageCallArgument<P>(static_cast<P>(Args))...});
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_pointer_v<R>) {
      return reinterpret_cast<R>(Result);
    } else if constexpr (std::is_same_v<R, EFI_STATUS>) {
      return Router->Is32BitRecord(reinterpret_cast<const void *>(Function)) ? WidenStatus(Result) : Result;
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
    const void *Bytes = Router->RecordBytes(Ppi, Offset32 + 4);
    if (Bytes == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    uint32_t Function = 0;
    __builtin_memcpy(&Function, static_cast<const uint8_t *>(Bytes) + Offset32, 4);
    return WidenStatus(Router->Call(reinterpret_cast<const void *>((uintptr_t)Function),
                                    {ImageCallArgument(Args)...}));
  }
  return CallImage(Ppi->*Slot, Args...);
}

} // namespace sim
