/*
 * Decodes a GIF from memory with giflib, then replays its images onto one canvas that carries over
 * from image to image. DGifSlurp reads the whole file before any drawing, so a file it rejects
 * gives nullopt rather than a partial result. Copies of the canvas are taken along the way, and a
 * last one after the final image, so a decoded file yields at least one screen.
 */
#include "GifReference.h"

#include <gif_lib.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace giftest {

namespace {

// Borrows the bytes; both they and this cursor must outlive the giflib handle that reads through
// them.
struct Reader {
  const std::vector<uint8_t> *Data;
  size_t Position = 0;
};

int ReadFromMemory(GifFileType *File, GifByteType *Buffer, int Count) {
  auto *R = static_cast<Reader *>(File->UserData);
  // Position never passes the size, so this cannot wrap; at the end the callback returns 0, a
  // short read to giflib.
  size_t Left = R->Data->size() - R->Position;
  size_t Taken = std::min(Left, (size_t)Count);
  std::memcpy(Buffer, R->Data->data() + R->Position, Taken);
  R->Position += Taken;
  return (int)Taken;
}

} // namespace

std::optional<ReferenceFrames> GiflibFrames(const std::vector<uint8_t> &Gif, uint32_t Start) {
  Reader R{&Gif};
  int Error = 0;
  GifFileType *File = DGifOpen(&R, ReadFromMemory, &Error);
  if (File == nullptr) {
    return std::nullopt;
  }
  if (DGifSlurp(File) != GIF_OK) {
    DGifCloseFile(File, &Error);
    return std::nullopt;
  }
  ReferenceFrames Out;
  Out.Width = (uint32_t)File->SWidth;
  Out.Height = (uint32_t)File->SHeight;
  Out.Images = (size_t)File->ImageCount;
  std::vector<uint32_t> Screen((size_t)Out.Width * Out.Height, Start);
  const ColorMapObject *Previous = File->SColorMap;
  for (int Index = 0; Index < File->ImageCount; Index++) {
    const SavedImage &Image = File->SavedImages[Index];
    // -1 equals no 8-bit index, so without a graphic control extension every pixel is drawn.
    int Transparent = -1;
    for (int E = 0; E < Image.ExtensionBlockCount; E++) {
      const ExtensionBlock &Block = Image.ExtensionBlocks[E];
      if (Block.Function != GRAPHICS_EXT_FUNC_CODE) {
        continue;
      }
      GraphicsControlBlock Control;
      DGifExtensionToGCB(Block.ByteCount, Block.Bytes, &Control);
      Transparent = Control.TransparentColor; // the latest one applies
      // The copy is taken before this image is drawn, so it shows what the earlier images left.
      if (Control.DelayTime != 0) {
        Out.Screens.push_back(Screen);
      }
    }
    // No table of its own and no global table: the last local table drawn with.
    const ColorMapObject *Map = Image.ImageDesc.ColorMap   ? Image.ImageDesc.ColorMap
                                : File->SColorMap          ? File->SColorMap
                                                           : Previous;
    Previous = Map;
    const GifImageDesc &D = Image.ImageDesc;
    if ((uint32_t)(D.Left + D.Width) > Out.Width || (uint32_t)(D.Top + D.Height) > Out.Height) {
      Out.ImagesInsideScreen = false;
    }
    for (int Y = 0; Y < D.Height; Y++) {
      for (int X = 0; X < D.Width; X++) {
        uint32_t Sx = (uint32_t)(D.Left + X), Sy = (uint32_t)(D.Top + Y);
        uint8_t Colour = Image.RasterBits[(size_t)Y * D.Width + X];
        if (Sx >= Out.Width || Sy >= Out.Height || Colour == Transparent) {
          continue;
        }
        uint32_t Word = 0; // an index beyond a short table: the decoder's zero entry
        if (Map != nullptr && Colour < Map->ColorCount) {
          const GifColorType &C = Map->Colors[Colour];
          // Red 0x12, Green 0x34, Blue 0x56 pack to 0x123456.
          Word = (uint32_t)C.Blue | (uint32_t)C.Green << 8 | (uint32_t)C.Red << 16;
        }
        Screen[(size_t)Sy * Out.Width + Sx] = Word;
      }
    }
  }
  Out.Screens.push_back(Screen);
  DGifCloseFile(File, &Error);
  return Out;
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

} // namespace giftest
