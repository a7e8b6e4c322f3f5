// The gdb remote protocol's wire: hex and binary encodings, and packets over the
// session's socket.
#include "GdbServer.h"
#include "GdbWire.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

namespace gdb {


// Bytes go out in memory order, so a register value read on a little-endian host is sent low byte
// first: the 32-bit value 0x1234 becomes "34120000".
std::string ToHex(const void *Data, size_t Size) {
  std::string Out;
  for (size_t Index = 0; Index < Size; Index++) {
    uint8_t Byte = static_cast<const uint8_t *>(Data)[Index];
    Out += kHexDigits[Byte >> 4];
    Out += kHexDigits[Byte & 15];
  }
  return Out;
}
std::string ToHex(const std::string &Text) { return ToHex(Text.data(), Text.size()); }

int Nibble(char C) {
  return C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
}
// An odd length fails before Out is touched; a bad digit fails with the pairs decoded so far left
// in Out, so callers must check the result. Empty input succeeds with empty bytes.
bool FromHex(const std::string &Hex, std::string &Out) {
  if (Hex.size() % 2 != 0) {
    return false;
  }
  Out.clear();
  for (size_t Index = 0; Index < Hex.size(); Index += 2) {
    int High = Nibble(Hex[Index]), Low = Nibble(Hex[Index + 1]);
    if (High < 0 || Low < 0) {
      return false;
    }
    Out += (char)(High * 16 + Low);
  }
  return true;
}
// Parses two hex numbers as in "1000,4:...": Address is 0x1000, Length 4. What follows a ':' or a
// second ',' is left to the caller. A number without digits reads as 0.
bool AddressAndLength(const std::string &Text, uint64_t &Address, uint64_t &Length) {
  char *End = nullptr;
  Address = std::strtoull(Text.c_str(), &End, 16);
  if (*End != ',') {
    return false;
  }
  Length = std::strtoull(End + 1, &End, 16);
  return *End == '\0' || *End == ':' || *End == ',';
}
std::string Join(const std::vector<std::string> &Names) {
  std::string Out;
  for (const std::string &Name : Names) {
    Out += (Out.empty() ? "" : ", ") + Name;
  }
  return Out;
}
std::string ToHexNumber(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%" PRIx64, Value);
  return Text;
}
std::string HexNumber(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
  return Text;
}
std::string Escape(const std::string &Data) {
  std::string Out;
  for (char C : Data) {
    if (C == '$' || C == '#' || C == '}' || C == '*') {
      Out += '}';
      // Flipping bit 0x20 takes the byte out of the reserved set: '#' (0x23) is sent as '}' and
      // 0x03.
      Out += (char)(C ^ 0x20);
    } else {
      Out += C;
    }
  }
  return Out;
}
std::string Chunk(const std::string &Document, const std::string &Range) {
  uint64_t Offset = 0, Length = 0;
  if (!AddressAndLength(Range, Offset, Length)) {
    return "E01";
  }
  if (Offset >= Document.size()) {
    return "l";
  }
  std::string Part = Document.substr(Offset, Length);
  // "m" tells gdb to ask for more, "l" that this is the last part. Offsets count unescaped bytes,
  // so the size is compared before escaping: of 10 bytes, "4,4" gives "m" and "8,4" gives "l" with
  // two.
  return (Offset + Part.size() < Document.size() ? "m" : "l") + Escape(Part);
}

} // namespace gdb

using namespace gdb;

// --- transport ------------------------------------------------------------------

bool GdbServer::Accept() {
  Conn = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (Conn < 0) {
    Detached = true;
    return false;
  }
  return true;
}

int GdbServer::ReadByte() {
  if (InputAt == Input.size()) {
    char Buffer[4096];
    ssize_t Got = recv(Conn, Buffer, sizeof Buffer, 0);
    if (Got <= 0) {
      return -1;
    }
    Input.assign(Buffer, (size_t)Got);
    InputAt = 0;
  }
  // The cast keeps a 0xff byte at 255, distinct from the -1 that means a closed or failed
  // connection.
  return (uint8_t)Input[InputAt++];
}

bool GdbServer::ReadPacket(std::string &Packet) {
  for (;;) {
    int C = ReadByte();
    if (C < 0) {
      return false;
    }
    if (C != '$') {
      continue; // acks, and an interrupt while stopped
    }
    Packet.clear();
    uint8_t Sum = 0;
    while ((C = ReadByte()) >= 0 && C != '#') {
      Packet += (char)C;
      Sum += (uint8_t)C;
    }
    int High = ReadByte(), Low = ReadByte();
    if (C < 0 || High < 0 || Low < 0) {
      return false;
    }
    bool Good = Nibble((char)High) * 16 + Nibble((char)Low) == Sum;
    if (!NoAck) {
      const char Ack = Good ? '+' : '-';
      if (send(Conn, &Ack, 1, MSG_NOSIGNAL) != 1) {
        return false;
      }
    }
    // Without acks gdb is never asked to send again, so the packet is taken whatever its checksum.
    if (Good || NoAck) {
      return true;
    }
  }
}

bool GdbServer::SendPacket(const std::string &Payload) {
  if (Conn < 0) {
    return false;
  }
  uint8_t Sum = 0;
  for (char C : Payload) {
    Sum += (uint8_t)C;
  }
  // The checksum is the payload's byte sum modulo 256: "OK" is 0x4f + 0x4b = 0x9a, framed as
  // "$OK#9a".
  std::string Frame = "$" + Payload + "#" + kHexDigits[Sum >> 4] + kHexDigits[Sum & 15];
  for (int Attempt = 0; Attempt < 3; Attempt++) {
    if (send(Conn, Frame.data(), Frame.size(), MSG_NOSIGNAL) != (ssize_t)Frame.size()) {
      return false;
    }
    if (NoAck) {
      return true;
    }
    // Any byte but '+' uses up an attempt and sends the frame again, three times at most.
    int C = ReadByte();
    if (C == '+') {
      return true;
    }
    if (C < 0) {
      return false;
    }
  }
  return false;
}

} // namespace emu
