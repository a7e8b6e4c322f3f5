// Base types of the UEFI/PI firmware core, written from the published layouts.
//
// The same header serves three compilations: the 64-bit target (DXE/SMM, PE32+),
// the 32-bit target (PEI, PE32) and the host build, where module code runs against
// the simulated board. Only the compiler's freestanding facilities are used.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#define FW_ARCH_X64 1
#elif defined(__i386__) || defined(_M_IX86)
#define FW_ARCH_IA32 1
#else
#error "x86 only"
#endif

// The host build defines FW_HOST_BUILD. There the firmware calling convention is
// still the Microsoft one, so every call between a module and the core crosses the
// same convention as on the board.
#if defined(FW_ARCH_X64)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI __attribute__((cdecl))
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef unsigned char BOOLEAN;
typedef void VOID;

#if defined(FW_ARCH_X64)
typedef UINT64 UINTN;
typedef INT64 INTN;
#else
typedef UINT32 UINTN;
typedef INT32 INTN;
#endif

static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer-sized");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UTF-16");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define MAX_BIT (((UINTN)1) << (sizeof(UINTN) * 8 - 1))
#define ENCODE_ERROR(Code) ((EFI_STATUS)(MAX_BIT | (Code)))
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)

// Task priority levels.
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");

// Compares two GUIDs byte by byte; freestanding code has no memcmp of its own.
static inline BOOLEAN FwGuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *Pa = (const UINT8 *)A;
  const UINT8 *Pb = (const UINT8 *)B;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Pa[Index] != Pb[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

// Every interface record this system installs starts with this revision.
#define FW_INTERFACE_REVISION 0x10000ULL

// Field offset check usable in static_assert without <stddef.h>.
#define FW_OFFSET_OF(Type, Field) __builtin_offsetof(Type, Field)
